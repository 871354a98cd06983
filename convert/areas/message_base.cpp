/*
 * Copies message base records into a larger layout in a new file. kCopy holds the file names and
 * record sizes, and both the conversion and its dry run, CheckCopy, take them from there. For each
 * record, ConvertMessageBase applies the move table and then fills in the date, which needs a
 * change of encoding.
 */
#include "convert/areas/message_base.h"

#include "convert/dry_run.h"
#include "convert/record_copy.h"
#include "support/dates.h"
#include "support/le.h"

namespace upgrade {
namespace {

// In the order of the new record. The strings at old 335 and 366 change places.
constexpr Move kMessageBaseMoves[] = {
    Raw(554, 0, 2), Str(0, 40, 2, 60), Str(41, 63, 13), Str(55, 77, 60),
    Str(116, 138, 40),  // FileName
    Str(157, 179, 80),  // Path
    Raw(239, 260, 1), Raw(240, 261, 1), Raw(241, 262, 1), Str(242, 263, 30), Str(273, 294, 30),
    Str(304, 325, 30), Str(366, 356, 30), Str(335, 387, 30),
    // 418: 31 bytes zero
    Raw(428, 449, 6), Str(434, 455, 50), Raw(485, 506, 1),  // DefaultScan1
    Raw(486, 507, 1),                                       // DefaultScan2
    Widen(487, 2, 508, 4), Raw(489, 512, 2), Str(491, 514, 20), Str(512, 535, 20),
    Str(533, 556, 20), Raw(556, 577, 4),
    // 581: the date, below
    Str(564, 585, 40), Raw(605, 626, 4), Raw(609, 630, 2),
    // 632: 136 bytes zero
};
// The first string grows from 40 to 60 characters behind two raw bytes, so the next one moves from
// old 41 to new 63: 2 + 1 length byte + 60.
static_assert(MovesFit(kMessageBaseMoves, RecMessageBase112::kSize, RecMessageBase::kSize));

void ConvertMessageBase(const uint8_t* old_rec, uint8_t* out, uint64_t) {
  ApplyMoves(kMessageBaseMoves, ConstBytes(old_rec, RecMessageBase112::kSize),
             Bytes(out, RecMessageBase::kSize));
  // The moves leave new bytes 581 to 584 to this line: copied as it is, a packed DOS date would be
  // read as a count of seconds.
  PutLEI32(out + RecMessageBase::kDate, DateDos2Unix(GetLEI32(old_rec + RecMessageBase112::kDate)));
}

constexpr RecordCopy kCopy{.title = "Updating Message Base records to 1.12 : ",
                           .old_name = "mbases.dat",
                           .new_name = "mbases.new",
                           .old_size = RecMessageBase112::kSize,
                           .new_size = RecMessageBase::kSize,
                           .missing_word = "No database found"};

}  // namespace

bool Update112MBase(const Installation& inst, RunContext& run) {
  return CopyConverted(inst, run, kCopy, ConvertMessageBase);
}

const Conversion kMessageBaseConversion{kCopy.title,      "message bases", nullptr,
                                        CheckCopy<kCopy>, Update112MBase,  "mbases"};

}  // namespace upgrade
