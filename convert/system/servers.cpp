// Servers, 128-byte records of data version 1.12 A37 to the 384-byte records of 1.12 A39.
#include "convert/conversion.h"
#include "convert/dry_run.h"
#include "convert/record_copy.h"
#include "convert/system/system.h"
#include "support/record.h"

namespace upgrade {
namespace {

constexpr const char* kTitle = "Updating Server records to 1.12 : ";

// In the order of the old record; old 94 to 127 are not carried over.
constexpr Move kServerMoves[] = {
    Raw(0, 0, 1),       //
    Str(1, 1, 19),      //
    Str(21, 21, 39),    //
    Raw(61, 61, 1),     //
    Raw(62, 62, 4),     //
    Str(66, 6, 66, 8),  // widened from str 6 to str 8
    Raw(73, 75, 2),     //
    Raw(75, 77, 2),     //
    Raw(77, 79, 1),     //
    Raw(78, 80, 1),     //
    Raw(79, 81, 2),     //
    Raw(81, 87, 1),     //
    Raw(82, 88, 1),     //
    Raw(83, 89, 1),     //
    Raw(84, 83, 2),     //
    Raw(86, 85, 1),     //
    Raw(87, 90, 2),     //
    Raw(89, 92, 1),     //
    Raw(90, 93, 1),     //
    Raw(91, 94, 1),     //
    Raw(92, 86, 1),     //
    Raw(93, 95, 1),     //
};
static_assert(MovesFit(kServerMoves, kRecServer112Size, kRecServerSize));

// The web root directory, the same in every record.
constexpr StrField kWebRoot{96, 80};

constexpr RecordCopy kCopy{.title = kTitle,
                           .old_name = "servers.dat",
                           .new_name = "servers.new",
                           .old_size = kRecServer112Size,
                           .new_size = kRecServerSize,
                           .missing_word = "File not found",
                           .open_failure = "UNABLE TO OPEN DATA FILE"};

}  // namespace

bool Update112Servers(const Installation& inst, RunContext& run) {
  const std::string web_root = inst.SystemPath() + "webroot" + "/";
  return CopyConverted(inst, run, kCopy, [&](const uint8_t* old_rec, uint8_t* rec, uint64_t) {
    ApplyMoves(kServerMoves, ConstBytes(old_rec, kRecServer112Size), Bytes(rec, kRecServerSize));
    PutStr(Bytes(rec, kRecServerSize), kWebRoot, web_root);
  });
}

const Conversion kServersConversion{kTitle,           "servers",        nullptr,
                                    CheckCopy<kCopy>, Update112Servers, "servers"};

}  // namespace upgrade
