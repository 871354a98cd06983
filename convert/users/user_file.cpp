#include "convert/users/user_file.h"

#include <thread>

#include "convert/users/password.h"
#include "convert/users/user.h"
#include "convert/users/user110.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/progress.h"

namespace upgrade {

static_assert(kRecUser110Size == kRecUserSize, "both user layouts are 1536 bytes");

bool RewriteUserFile(const Installation& inst, const RecordTransform& transform, unsigned threads) {
  Say(kUserTitle);
  RecordReader in(kRecUser110Size);
  const int32_t open = in.Open(inst.DataFile(kUsersFile));
  if (open == kIoNotFound) {
    SayLine("No database found");
    return true;
  }
  if (open != kIoOk) {
    SayLine("UNABLE TO OPEN USERS.DAT");
    return false;
  }
  // The user file holds passwords: the new file is the old one's in owner, group and mode
  // before any record is written to it, never wider.
  RecordWriter out(kRecUserSize);
  const FileOwner owner = OwnerFor(inst.fs(), {inst.DataFile(kUsersFile)}, inst.DataDir());
  if (out.Create(inst.DataFile(kUsersNewFile), owner) != kIoOk) {
    in.Close();
    SayLine("UNABLE TO CREATE USERS.NEW");
    return false;
  }

  // A trailing piece shorter than one record is not a user and is not carried over.
  Progress progress(WholeRecordsIn(inst.DataFile(kUsersFile), kRecUser110Size));
  const TransformResult result = TransformRecords(
      in, kRecUser110Size, out, kRecUserSize,
      [&](const uint8_t* rec, uint8_t* to) { return progress.Step(), transform(rec, to); },
      threads);
  in.Close();
  std::string_view failure;
  switch (result.kind) {
    case TransformResult::Kind::kOk:
      if (!out.Finish()) failure = "UNABLE TO WRITE USERS.NEW";
      break;
    case TransformResult::Kind::kRead:
      failure = "UNABLE TO READ USERS.DAT";
      break;
    case TransformResult::Kind::kWrite:
      failure = "UNABLE TO WRITE USERS.NEW";
      break;
    case TransformResult::Kind::kTransform:
      failure = PasswordFailureMessage(static_cast<PasswordResult>(result.code));
      break;
  }
  if (!failure.empty()) {
    out.Abandon();
    SayLine(failure);
    return false;
  }
  SayLine("Success");
  return true;
}

unsigned AllCores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace upgrade
