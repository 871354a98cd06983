/*
 * Carries users.dat through a caller's transform into users.new. Both RewriteUserFile forms print
 * the title and leave the work to ConvertOnce, which opens the files, lets TransformBatches run
 * the batches, then finishes or abandons the output. The form with a UserFilePass may call it a
 * second time, when `accept` refuses what the first pass read. CheckHashingPass only counts and
 * estimates the same work for a dry run.
 */
#include "convert/users/user_file.h"

#include "convert/users/password.h"
#include "convert/users/user.h"
#include "convert/users/user110.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/progress.h"

namespace upgrade {

static_assert(kRecUser110Size == kRecUserSize, "both user layouts are 1536 bytes");

namespace {

// kDone also covers a missing users.dat, where nothing is written; only `converted` in the
// UserFilePass tells the two apart.
enum class PassEnd { kDone, kFailed, kAgain };

// One pass from users.dat to users.new, after the title; kAgain when `pass` refuses what it read,
// with users.new removed.
PassEnd ConvertOnce(const Installation& inst, RunContext& run, const BatchTransform& transform,
                    unsigned threads, UserFilePass* pass) {
  RecordReader in(inst.fs(), kRecUser110Size);
  const IoStatus open = in.Open(inst.DataFile(kUsersFile));
  if (open.missing()) {
    run.SayLine("No database found");
    return PassEnd::kDone;
  }
  if (!open.ok()) {
    run.Fail(open.error(), "UNABLE TO OPEN USERS.DAT");
    return PassEnd::kFailed;
  }
  // The user file holds passwords: the new file is the old one's in owner, group and mode
  // before any record is written to it, never wider.
  RecordWriter out(inst.fs(), kRecUserSize);
  const FileOwner owner = OwnerFor(inst.fs(), {inst.DataFile(kUsersFile)}, inst.DataDir());
  if (const IoStatus created = out.Create(inst.DataFile(kUsersNewFile), owner); !created.ok()) {
    in.Close();
    run.Fail(created.error(), "UNABLE TO CREATE USERS.NEW");
    return PassEnd::kFailed;
  }
  // Attached before the first batch, since the sinks must see the file from its first record.
  if (pass != nullptr) {
    in.Tap(pass->read);
    out.Tap(pass->written);
  }

  // A trailing piece shorter than one record is not a user and is not carried over.
  Progress progress(WholeRecordsIn(inst.fs(), inst.DataFile(kUsersFile), kRecUser110Size));
  const TransformResult result = TransformBatches(
      in, kRecUser110Size, out, kRecUserSize,
      [&](uint64_t first, const uint8_t* rec, uint8_t* to, size_t count) {
        const int status = transform(first, rec, to, count);
        progress.Step(count);
        return status;
      },
      PasswordBatch(), threads);
  in.Close();
  // Asked before out.Finish(), so that a refused users.new is never completed. No result word is
  // printed on this path, so the second pass's word follows the one title.
  if (result.kind == TransformResult::Kind::kOk && pass != nullptr && pass->accept &&
      !pass->accept(in)) {
    out.Abandon();
    return PassEnd::kAgain;
  }
  // An empty `failure` means success. A failed transform has no I/O cause to set, so its message
  // goes out through SayLine instead of Fail.
  std::string_view failure;
  IoStatus cause;
  switch (result.kind) {
    case TransformResult::Kind::kOk:
      if (!out.Finish()) failure = "UNABLE TO WRITE USERS.NEW", cause = out.status();
      break;
    case TransformResult::Kind::kRead:
      failure = "UNABLE TO READ USERS.DAT", cause = in.status();
      break;
    case TransformResult::Kind::kWrite:
      failure = "UNABLE TO WRITE USERS.NEW", cause = out.status();
      break;
    case TransformResult::Kind::kTransform:
      failure = PasswordFailureMessage(static_cast<PasswordResult>(result.code));
      break;
  }
  if (!failure.empty()) {
    out.Abandon();
    if (cause.ok()) {
      run.SayLine(failure);
    } else {
      run.Fail(cause.error(), failure);
    }
    return PassEnd::kFailed;
  }
  if (pass != nullptr) pass->converted = true;
  run.SayLine("Success");
  run.Count("records of " + std::string(kUsersFile), out.records());
  return PassEnd::kDone;
}

}  // namespace

int64_t CheckHashingPass(DryRun& dry, const StrField& text, uint32_t old_size,
                         uint64_t* passwords) {
  *passwords = 0;
  dry.ForEachRecord(dry.installation().DataFile(kUsersFile), old_size, [&](ConstBytes user) {
    if (!GetStr(user, text).empty()) ++*passwords;
  });
  const int64_t records =
      dry.ConvertedFile(kUsersFile, old_size, kUsersNewFile, kRecUserSize, "No database found");
  // With no records, or -1 for a pass that would fail, no hashes are added. Five users of whom
  // three have a text add 3.
  if (records > 0) {
    dry.Line("    hashes the passwords of " + Count(*passwords, "user", "users"));
    dry.hashes += *passwords;
  }
  return records;
}

bool RewriteUserFile(const Installation& inst, RunContext& run, const BatchTransform& transform,
                     unsigned threads) {
  run.Say(kUserTitle);
  return ConvertOnce(inst, run, transform, threads, nullptr) == PassEnd::kDone;
}

bool RewriteUserFile(const Installation& inst, RunContext& run, const BatchTransform& transform,
                     unsigned threads, UserFilePass& pass) {
  run.Say(kUserTitle);
  pass.converted = false;
  PassEnd end = ConvertOnce(inst, run, transform, threads, &pass);
  if (end == PassEnd::kAgain) {
    // `plain` has no `accept`, so this pass cannot end in kAgain and there are at most two. A
    // caller that sets `accept` must set `again` too.
    UserFilePass plain;
    end = ConvertOnce(inst, run, pass.again, threads, &plain);
    pass.converted = plain.converted;
  }
  return end == PassEnd::kDone;
}

}  // namespace upgrade
