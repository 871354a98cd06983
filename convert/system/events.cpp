// Events, 412-byte records of data version 1.12 A37 to the 640-byte records of 1.12 A39.
#include "convert/conversion.h"
#include "convert/dry_run.h"
#include "convert/system/system.h"
#include "support/console.h"
#include "support/copy_records.h"
#include "support/le.h"
#include "support/record.h"

namespace upgrade {
namespace {

constexpr const char* kTitle = "Updating Event records to 1.12 : ";

// In the order of the old record; old 374 and 381 to 411 are not carried over.
constexpr Move kEventMoves[] = {
    Raw(0, 4, 1),        //
    Str(1, 6, 40),       //
    Raw(42, 47, 1),      //
    Raw(43, 48, 2),      //
    Raw(45, 50, 7),      // seven bytes, in the same order
    Str(52, 57, 160),    //
    Str(213, 218, 160),  //
    Str(213, 379, 160),  // the third string starts as a copy of the second
    Raw(375, 540, 1),    //
    Raw(376, 547, 4),    //
    Raw(380, 551, 1),    //
};
static_assert(MovesFit(kEventMoves, kRecEvent112Size, kRecEventSize));

// int32: the number of the record in the file, counting from 1.
constexpr uint32_t kIndexOffset = 0;

}  // namespace

bool Update112Events(const Installation& inst) {
  Say(kTitle);
  const CopyOutcome result = CopyRecords(
      inst.fs(), inst.DataFile("event.dat"), kRecEvent112Size, inst.DataFile("event.new"),
      kRecEventSize, [](const uint8_t* old_rec, uint8_t* rec, uint64_t number) {
        PutLEI32(rec + kIndexOffset, static_cast<int32_t>(number));
        ApplyMoves(kEventMoves, ConstBytes(old_rec, kRecEvent112Size), Bytes(rec, kRecEventSize));
      });
  return SayCopyResult(inst, result, "EVENT.DAT", "EVENT.NEW", "File not found",
                       "UNABLE TO OPEN DATA FILE");
}

namespace {

void Check(const Installation&, DryRun& dry) {
  dry.ConvertedFile("event.dat", kRecEvent112Size, "event.new", kRecEventSize, "File not found");
}

}  // namespace

const Conversion kEventsConversion{kTitle, "events", nullptr, Check, Update112Events, "event"};

}  // namespace upgrade
