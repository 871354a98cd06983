/*
 * Rewrites the two group files in a longer record layout, putting each record's number in front.
 * UpdateGroups110 sends the files one after the other through OneFile, which copies a file into
 * the temporary one, with ConvertGroup as the step for each record, and renames the result over
 * the original. Both files use the same temporary name, so the first has to be renamed before the
 * second is begun. CheckGroups works out the same result from the file sizes for the dry run.
 */
#include "convert/areas/groups.h"

#include "convert/dry_run.h"
#include "convert/record_copy.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/le.h"
#include "support/record.h"
#include "support/strings.h"

namespace upgrade {
namespace {

constexpr const char* kTitle = "Updating group data       : 1.10 -> 1.12 : ";
constexpr const char* kTempFile = "newgroups.temp";

// int32 at 0: the number of the old record in its file, counting from 1.
constexpr uint32_t kIndexOffset = 0;

// Everything moves up by four bytes to clear the index. A string takes 31 bytes with its length
// byte, so old 0 and 31 become 4 and 35, and the last byte goes from 62 to 66.
constexpr Move kGroupMoves[] = {
    Str(0, 4, 30),
    Str(31, 35, 30),
    Raw(62, 66, 1),
};
static_assert(MovesFit(kGroupMoves, kRecGroup110Size, kRecGroupSize));

void ConvertGroup(const uint8_t* old_rec, uint8_t* out, uint64_t number) {
  PutLEI32(out + kIndexOffset, static_cast<int32_t>(number));
  ApplyMoves(kGroupMoves, ConstBytes(old_rec, kRecGroup110Size), Bytes(out, kRecGroupSize));
}

}  // namespace

bool OneFile(const Installation& inst, RunContext& run, const std::string& name) {
  // Under the conversion's one title: no word for each file, and a missing one is left alone.
  const RecordCopy copy{.old_name = name.c_str(),
                        .new_name = kTempFile,
                        .old_size = kRecGroup110Size,
                        .new_size = kRecGroupSize,
                        .done_word = nullptr,
                        .names_from_paths = true};
  const CopyResult copied = CopyConvertedRecords(inst, run, copy, ConvertGroup);
  if (copied != CopyResult::kDone) return copied == CopyResult::kMissing;
  // One rename replaces the group file: it never goes missing, even for a moment.
  const std::string path = inst.DataFile(name);
  const std::string temp = inst.DataFile(kTempFile);
  if (const IoStatus renamed = RenameFile(inst.fs(), temp, path); !renamed.ok()) {
    // The group file still has its old content here; the finished copy would otherwise stay behind
    // in the data directory.
    if (FileExist(inst.fs(), temp)) inst.fs().Unlink(temp);
    run.Fail(renamed.error(), "UNABLE TO REPLACE " + StrUpper(name));
    return false;
  }
  return true;
}

bool UpdateGroups110(const Installation& inst, RunContext& run) {
  run.Say(kTitle);
  // A failure on the first file leaves the second untouched; a failure on the second comes after
  // the first has been replaced.
  if (!OneFile(inst, run, "groups_g.dat") || !OneFile(inst, run, "groups_f.dat")) return false;
  run.SayLine("DONE");
  return true;
}

namespace {

constexpr const char* kGroupFiles[] = {"groups_g.dat", "groups_f.dat"};

void GroupFiles(FileList& list) {
  for (const char* name : kGroupFiles) list.Replaced(list.installation().DataFile(name));
  list.Temporary(list.installation().DataFile(kTempFile));
}

void CheckGroups(const Installation& inst, DryRun& dry) {
  for (const char* name : kGroupFiles) {
    const Look look = dry.LookAt(inst.DataFile(name));
    if (!dry.Usable(look, "group conversion")) continue;
    // Whole records only: a file of 200 bytes counts as 3 records with 11 bytes left over, and
    // gives 201 bytes in the new layout.
    const uint64_t records = look.size / kRecGroup110Size;
    dry.Reads(look, records, "");
    dry.DropTrailing(look, kRecGroup110Size);
    if (!dry.Creatable(inst.DataFile(kTempFile))) continue;
    dry.space().Writes(DirectoryOf(look.path), records * kRecGroupSize, look.size);
    dry.Writes(look.path, records, kRecGroupSize);
  }
}

}  // namespace

const Conversion kGroupsConversion{
    kTitle, "groups, each file through newgroups.temp", GroupFiles, CheckGroups, UpdateGroups110,
};

}  // namespace upgrade
