#include "convert/config_convert.h"

#include <array>
#include <cstring>

#include "convert/config_header.h"
#include "convert/dry_run.h"
#include "support/console.h"
#include "support/durable.h"
#include "support/file_system.h"
#include "support/le.h"

namespace upgrade {
namespace {

using ConfigRecord = std::array<uint8_t, kConfigRecordSize>;

constexpr const char* kTitle = "Updating Base configuration to 1.12 : ";
constexpr const char* kTempFile = kConfigTempFile;

struct ByteRange {
  uint32_t offset;
  uint32_t size;
};

struct ByteValue {
  uint32_t offset;
  uint8_t value;
};

// First pass: ranges set to zero.
constexpr ByteRange kFirstPassCleared[] = {
    {13, 4},    {1137, 21}, {2586, 210}, {4391, 22}, {4414, 22},
    {4471, 33}, {4525, 1},  {4639, 7},   {4735, 31}, {4883, 399},  // 4883: to the end
};

// First pass: single bytes set.
constexpr ByteValue kFirstPassSet[] = {
    {4727, 1},
    {4728, 0},
};

// First pass: the string at 503 copied as a str 80 to 4558; bytes of the target behind the copied
// characters keep what they held. The source's capacity is not fixed; any length byte is cut to 80.
constexpr Move kFirstPassMoves[] = {
    Str(503, 255, 4558, 80),
};
static_assert(MovesFit(kFirstPassMoves, kConfigRecordSize, kConfigRecordSize));

// Second pass: four identical 35-byte groups, back to back.
constexpr uint32_t kGroupOffsets[] = {2656, 2691, 2726, 2761};
constexpr uint32_t kGroupSize = 35;
constexpr const char* kGroupDateFormat = "YYYY.MM.DD HH:II:SS";

void PutGroup(uint8_t* g) {
  g[0] = 0;
  g[1] = 0;
  PutLE16(g + 2, 9);
  PutLE32(g + 4, 1000);
  g[8] = 1;
  PutStr(std::span<uint8_t>(g, kGroupSize), StrField{9, 25}, kGroupDateFormat);
}

void FirstPass(ConfigRecord& rec) {
  for (const ByteRange& r : kFirstPassCleared) std::memset(rec.data() + r.offset, 0, r.size);
  for (const ByteValue& v : kFirstPassSet) rec[v.offset] = v.value;
  ApplyMoves(kFirstPassMoves, rec, rec);
}

void SecondPass(ConfigRecord& rec) {
  for (uint32_t offset : kGroupOffsets) PutGroup(rec.data() + offset);
  rec[4124] = 50;
  rec[4883] = 1;
  rec[4884] = 7;
  std::memset(rec.data() + 4885, 0, 4);
  PutLE32(rec.data() + 4889, 1000);
}

// Reads the record, applies `change` and puts the new record in place of farlon.dat without
// ever leaving it empty or half written.
bool RewriteConfig(const Installation& inst, RunContext& run, void (*change)(ConfigRecord&)) {
  run.Say(kTitle);
  FileSystem& fs = inst.fs();
  int fd = -1;
  if (int err = fs.Open(inst.RootFile(kConfigFile), Intent::kReadWrite, &fd)) {
    run.Fail({IoAction::kOpen, err, inst.RootFile(kConfigFile)}, "CANNOT OPEN FARLON.DAT");
    return false;
  }
  ConfigRecord rec{};
  size_t got = 0;
  int read_err = fs.Read(fd, rec.data(), rec.size(), &got);
  FileInfo info;
  int stat_err = fs.StatFd(fd, &info);
  fs.Close(fd);
  if (read_err != 0 || got != rec.size() || stat_err != 0) {
    const IoError failure{read_err == 0 && got == rec.size() ? IoAction::kLook : IoAction::kRead,
                          read_err != 0 ? read_err : stat_err, inst.RootFile(kConfigFile)};
    run.Fail(failure, "UNABLE TO READ FARLON.DAT");
    return false;
  }
  change(rec);
  const IoStatus replaced = ReplaceFileDurably(inst.fs(), inst.RootFile(kConfigFile),
                                               inst.RootFile(kTempFile), rec, OwnerOf(info));
  if (replaced.ok()) {
    run.SayLine("Success");
    return true;
  }
  // The sysop knows one file here: every step is named after farlon.dat, a failed temporary
  // file as a write of it.
  IoError failure = replaced.error();
  if (failure.what == IoAction::kCreate) failure.what = IoAction::kWrite;
  run.Fail(failure, FailureMessage(failure, "FARLON.DAT"));
  return false;
}

}  // namespace

bool Update112Cfg(const Installation& inst, RunContext& run) {
  return RewriteConfig(inst, run, FirstPass);
}

bool Update112CfgAgain(const Installation& inst, RunContext& run) {
  return RewriteConfig(inst, run, SecondPass);
}

namespace {

// Both passes replace farlon.dat through farlon.tmp.
void ConfigFiles(FileList& list) {
  list.Replaced(list.installation().RootFile(kConfigFile));
  list.Temporary(list.installation().RootFile(kTempFile));
}

void CheckConfig(const Installation& inst, DryRun& dry) {
  if (dry.Creatable(inst.RootFile(kTempFile))) {
    dry.space().Writes(DirectoryOf(inst.RootFile(kConfigFile)), kConfigRecordSize,
                       kConfigRecordSize);
    dry.Writes(inst.RootFile(kConfigFile), 1, kConfigRecordSize);
  }
}

constexpr const char* kCheckTitle = "configuration, farlon.dat rewritten whole";

}  // namespace

const Conversion kConfigConversion{kTitle, kCheckTitle, ConfigFiles, CheckConfig, Update112Cfg};
const Conversion kConfigAgainConversion{kTitle, kCheckTitle, ConfigFiles, CheckConfig,
                                        Update112CfgAgain};

}  // namespace upgrade
