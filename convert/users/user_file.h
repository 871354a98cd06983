// The one pass over the user file that both user conversions make: users.dat is read in file
// order, each record is transformed, and the results go to users.new beside it.
#pragma once

#include <functional>

#include "convert/dry_run.h"
#include "convert/installation.h"
#include "convert/run_context.h"
#include "support/byte_sink.h"
#include "support/parallel_records.h"

namespace upgrade {

constexpr const char* kUsersFile = "users.dat";
constexpr const char* kUsersNewFile = "users.new";
// The title of both user conversions.
constexpr const char* kUserTitle = "Updating User records to 1.12 : ";
// What the dry run of the user conversion tells the password conversion of the same run about the
// user file it writes (DryRun::Tell): the users whose password record it built from their text.
constexpr const char* kBuiltPasswords = "password records built";

// The dry run of a pass that reads users.dat in records of `old_size` bytes and hashes the password
// text in `text` of every user who has one: its lines, the hashes it adds and its space. Returns
// the whole records, or -1 when the pass would fail; `*passwords` is the users with a text.
int64_t CheckHashingPass(DryRun& dry, const StrField& text, uint32_t old_size, uint64_t* passwords);

// Prints the title, converts every whole record of users.dat into users.new with `transform`, in
// batches of PasswordBatch() records (its nonzero results are PasswordResult values), flushes
// users.new to disk and prints the result word. False, with no users.new left behind, on any
// failure. users.dat is never changed.
bool RewriteUserFile(const Installation& inst, RunContext& run, const BatchTransform& transform,
                     unsigned threads);

// What a pass may see of the bytes that go by, and how it may decide, once every record is
// written, that what it read was not what it counted on.
struct UserFilePass {
  // Fed every whole record read from users.dat, in file order.
  ByteSink* read = nullptr;
  // Fed every record written to users.new, in file order.
  ByteSink* written = nullptr;
  // Asked, with the reader at the end of users.dat, once every record is in users.new and before
  // it is finished. False abandons users.new and converts users.dat again from the start with
  // `again`, with no sink and nothing asked: the transform that holds whatever it reads.
  std::function<bool(const RecordReader& in)> accept;
  BatchTransform again;
  // Set when users.new is complete (false when users.dat is missing or the pass failed).
  bool converted = false;
};

// The same, with `pass` watching the first pass over the file.
bool RewriteUserFile(const Installation& inst, RunContext& run, const BatchTransform& transform,
                     unsigned threads, UserFilePass& pass);

}  // namespace upgrade
