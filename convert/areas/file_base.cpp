/*
 * Converts file base records from the old layout to the larger 1.12 one. A table of moves places
 * the fields that are copied, and the date is converted separately. The real run and the dry run
 * share one copy description, so they agree on file names and record sizes.
 */
#include "convert/areas/file_base.h"

#include "convert/dry_run.h"
#include "convert/record_copy.h"
#include "support/dates.h"
#include "support/le.h"

namespace upgrade {
namespace {

// In the order of the new record; every old field keeps its order.
constexpr Move kFileBaseMoves[] = {
    Raw(0, 0, 2), Str(2, 40, 2, 60), Str(43, 63, 60), Str(104, 124, 40),  // FileName
    Str(145, 165, 20), Str(166, 186, 20), Str(187, 207, 30), Str(218, 238, 30), Str(249, 269, 30),
    Str(280, 300, 30), Str(311, 331, 30), Str(342, 362, 30),
    // 393: 31 bytes zero
    Str(373, 424, 80), Raw(454, 505, 1),  // DefaultScan
    Raw(455, 506, 4),
    // 510: the date, below
    Raw(463, 514, 1), Str(464, 30, 515, 40),
    // 556: 84 bytes zero
};
// Checks the table against both record sizes at compile time, so a move past either end stops the
// build.
static_assert(MovesFit(kFileBaseMoves, RecFileBase112::kSize, RecFileBase::kSize));

void ConvertFileBase(const uint8_t* old_rec, uint8_t* out, uint64_t) {
  ApplyMoves(kFileBaseMoves, ConstBytes(old_rec, RecFileBase112::kSize),
             Bytes(out, RecFileBase::kSize));
  // The date changes encoding, from DOS to Unix, so it cannot be a raw move; the table leaves its
  // place at 510 open.
  PutLEI32(out + RecFileBase::kDate, DateDos2Unix(GetLEI32(old_rec + RecFileBase112::kDate)));
}

constexpr RecordCopy kCopy{.title = "Updating File Base records to 1.12 : ",
                           .old_name = "fbases.dat",
                           .new_name = "fbases.new",
                           .old_size = RecFileBase112::kSize,
                           .new_size = RecFileBase::kSize,
                           .missing_word = "No database found"};

}  // namespace

bool Update112FBase(const Installation& inst, RunContext& run) {
  return CopyConverted(inst, run, kCopy, ConvertFileBase);
}

const Conversion kFileBaseConversion{kCopy.title,      "file bases",   nullptr,
                                     CheckCopy<kCopy>, Update112FBase, "fbases"};

}  // namespace upgrade
