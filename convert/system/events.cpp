// Events, 412-byte records of data version 1.12 A37 to the 640-byte records of 1.12 A39.
#include "convert/conversion.h"
#include "convert/dry_run.h"
#include "convert/record_copy.h"
#include "convert/system/system.h"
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

void ConvertEvent(const uint8_t* old_rec, uint8_t* rec, uint64_t number) {
  PutLEI32(rec + kIndexOffset, static_cast<int32_t>(number));
  ApplyMoves(kEventMoves, ConstBytes(old_rec, kRecEvent112Size), Bytes(rec, kRecEventSize));
}

constexpr RecordCopy kCopy{.title = kTitle,
                           .old_name = "event.dat",
                           .new_name = "event.new",
                           .old_size = kRecEvent112Size,
                           .new_size = kRecEventSize,
                           .missing_word = "File not found",
                           .open_failure = "UNABLE TO OPEN DATA FILE"};

}  // namespace

bool Update112Events(const Installation& inst, RunContext& run) {
  return CopyConverted(inst, run, kCopy, ConvertEvent);
}

const Conversion kEventsConversion{kTitle,           "events",        nullptr,
                                   CheckCopy<kCopy>, Update112Events, "event"};

}  // namespace upgrade
