// Themes, 768-byte records of data version 1.10 to the 576-byte records of 1.12.
#include <algorithm>
#include <cstring>

#include "convert/dry_run.h"
#include "convert/system/system.h"
#include "support/console.h"
#include "support/copy_records.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/record.h"

namespace upgrade {
namespace {

constexpr const char* kTitle = "Updating Theme definitions: 1.10 -> 1.12 : ";

// The byte ranges carried over, in the order of the old record. Old unit 5 (455 to 467), byte
// 397, 481 to 558 and 580 on are dropped.
constexpr Move kThemeMoves[] = {
    Raw(0, 0, 4),       // number
    Str(4, 4, 20),      //
    Str(25, 25, 40),    //
    Str(66, 66, 80),    //
    Str(147, 147, 80),  //
    Str(228, 228, 80),  //
    Str(309, 309, 80),  //
    Raw(390, 390, 7),   // seven bytes
    Raw(398, 402, 5),   // five bytes, behind the four constants at 398
    Raw(403, 407, 13),  // unit 1
    Raw(416, 420, 13),  // unit 2
    Raw(429, 433, 13),  // unit 3
    Raw(442, 446, 13),  // unit 4
    Raw(468, 459, 13),  // unit 6
    Raw(559, 472, 10),  // one block
    Raw(569, 482, 1),   //
};
static_assert(MovesFit(kThemeMoves, kRecTheme110Size, kRecThemeSize));

constexpr uint32_t kConstantsAt = 398;
constexpr uint8_t kConstants[] = {93, 9, 91, 9};  // "]", 9, "[", 9

constexpr uint32_t kGroupSize = 16;
constexpr uint32_t kGroupA = 483;
constexpr uint32_t kGroupB = 499;
constexpr uint32_t kGroupACopies[] = {515, 531};

// Group A from old bytes 570 to 579; positions 1 and 9 stay zero.
constexpr Move kGroupAMoves[] = {
    Raw(570, kGroupA + 0, 1),   // position 0
    Raw(571, kGroupA + 2, 6),   // positions 2 to 7: old 571 to 576
    Raw(577, kGroupA + 8, 1),   // position 8
    Raw(578, kGroupA + 10, 2),  // positions 10 and 11
};
static_assert(MovesFit(kGroupAMoves, kRecTheme110Size, kRecThemeSize));

struct GroupByte {
  uint8_t position;
  uint8_t value;
};
constexpr GroupByte kGroupAConstants[] = {{12, 113}, {13, 127}, {14, 30}, {15, 31}};
// Group B is group A with these positions overwritten; 1, 6, 7, 9 and 10 keep A's values.
constexpr GroupByte kGroupBConstants[] = {{0, 1},  {2, 9},  {3, 1},   {4, 9},   {5, 9},  {8, 11},
                                          {11, 7}, {12, 7}, {13, 15}, {14, 31}, {15, 27}};

void ConvertTheme(const uint8_t* old_rec, uint8_t* rec) {
  ConstBytes from(old_rec, kRecTheme110Size);
  Bytes to(rec, kRecThemeSize);
  ApplyMoves(kThemeMoves, from, to);
  std::copy(std::begin(kConstants), std::end(kConstants), rec + kConstantsAt);

  ApplyMoves(kGroupAMoves, from, to);
  for (GroupByte b : kGroupAConstants) rec[kGroupA + b.position] = b.value;
  std::memcpy(rec + kGroupB, rec + kGroupA, kGroupSize);
  for (GroupByte b : kGroupBConstants) rec[kGroupB + b.position] = b.value;
  for (uint32_t copy : kGroupACopies) std::memcpy(rec + copy, rec + kGroupA, kGroupSize);
}

}  // namespace

bool UpdateTheme112(const Installation& inst, RunContext& run) {
  run.Say(kTitle);
  const std::string old_path = inst.DataFile("theme.dat");
  const std::string new_path = inst.DataFile("theme.new");
  const CopyOutcome copied = CopyRecords(
      inst.fs(), old_path, kRecTheme110Size, new_path, kRecThemeSize,
      [](const uint8_t* old_rec, uint8_t* rec, uint64_t) { ConvertTheme(old_rec, rec); });
  switch (copied.result) {
    case CopyResult::kDone:
      break;
    case CopyResult::kMissing:
    case CopyResult::kCannotOpen:
      run.Fail(copied.error, "Unable to open theme.dat");
      return false;
    case CopyResult::kCannotCreate:
    case CopyResult::kReadError:
    case CopyResult::kWriteError:
      run.Fail(copied.error);
      return false;
  }
  // One rename puts the complete, flushed file in place: erasing "theme.dat" first would leave
  // no theme file at all if the move then failed.
  if (const IoStatus renamed = RenameFile(inst.fs(), new_path, old_path); !renamed.ok()) {
    if (FileExist(inst.fs(), new_path)) inst.fs().Unlink(new_path);
    run.Fail(renamed.error());
    return false;
  }
  run.SayLine("DONE");
  return true;
}

namespace {

void ThemeFiles(FileList& list) {
  list.ReplacedThroughNew("theme");
}

void CheckTheme(const Installation& inst, DryRun& dry) {
  const Look theme = dry.LookAt(inst.DataFile("theme.dat"));
  if (!theme.exists || !theme.openable) {
    dry.Refuse(theme.path + (theme.exists ? " cannot be opened" : " does not exist") +
               ": a run would end at version 1.12 A3");
    return;
  }
  // The conversion puts its new file in place itself.
  if (dry.ConvertedFile(theme, kRecTheme110Size, "theme.new", kRecThemeSize) >= 0) {
    dry.Renames(inst.DataFile("theme.new"), theme.path);
  }
}

}  // namespace

const Conversion kThemeConversion{kTitle, "themes", ThemeFiles, CheckTheme, UpdateTheme112};

}  // namespace upgrade
