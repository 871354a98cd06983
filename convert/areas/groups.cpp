#include "convert/areas/groups.h"

#include <array>

#include "convert/dry_run.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/fresh_file.h"
#include "support/le.h"
#include "support/record.h"
#include "support/record_stream.h"
#include "support/strings.h"

namespace upgrade {
namespace {

constexpr const char* kTitle = "Updating group data       : 1.10 -> 1.12 : ";
constexpr const char* kTempFile = "newgroups.temp";

// int32 at 0: the number of the old record in its file, counting from 1.
constexpr uint32_t kIndexOffset = 0;

constexpr Move kGroupMoves[] = {
    Str(0, 4, 30),
    Str(31, 35, 30),
    Raw(62, 66, 1),
};
static_assert(MovesFit(kGroupMoves, kRecGroup110Size, kRecGroupSize));

}  // namespace

bool OneFile(const Installation& inst, const std::string& name) {
  const std::string path = inst.DataFile(name);
  const std::string upper = StrUpper(name);
  RecordReader old_file(inst.fs(), kRecGroup110Size);
  const IoStatus open = old_file.Open(path);
  if (open.missing()) return true;
  if (!open.ok()) {
    inst.Fail(open.error());
    return false;
  }
  RecordWriter temp(inst.fs(), kRecGroupSize);
  if (const IoStatus created =
          temp.Create(inst.DataFile(kTempFile), OwnerFor(inst.fs(), {path}, inst.DataDir()));
      !created.ok()) {
    inst.Fail(created.error());
    return false;
  }
  std::array<uint8_t, kRecGroupSize> out;
  int32_t index = 1;
  while (const uint8_t* rec = old_file.Next()) {
    out.fill(0);
    PutLEI32(out.data() + kIndexOffset, index);
    ApplyMoves(kGroupMoves, ConstBytes(rec, kRecGroup110Size), out);
    if (!temp.Put(out.data())) {
      inst.Fail(temp.status().error());
      temp.Abandon();
      return false;
    }
    ++index;
  }
  if (old_file.failed()) {
    temp.Abandon();
    inst.Fail(old_file.status().error());
    return false;
  }
  old_file.Close();
  if (!temp.Finish()) {
    inst.Fail(temp.status().error());
    temp.Abandon();
    return false;
  }
  // One rename replaces the group file: it never goes missing, even for a moment.
  if (const IoStatus renamed = RenameFile(inst.fs(), temp.path(), path); !renamed.ok()) {
    if (FileExist(inst.fs(), temp.path())) inst.fs().Unlink(temp.path());
    inst.Fail(renamed.error(), "UNABLE TO REPLACE " + upper);
    return false;
  }
  return true;
}

bool UpdateGroups110(const Installation& inst) {
  Say(kTitle);
  if (!OneFile(inst, "groups_g.dat") || !OneFile(inst, "groups_f.dat")) return false;
  SayLine("DONE");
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
    const uint64_t records = look.size / kRecGroup110Size;
    dry.Reads(look, records, "");
    dry.DropTrailing(look, kRecGroup110Size);
    if (!dry.Creatable(inst.DataFile(kTempFile))) continue;
    dry.space().Writes(DirectoryOf(look.path), records * kRecGroupSize, look.size);
  }
}

}  // namespace

const Conversion kGroupsConversion{
    kTitle, "groups, each file through newgroups.temp", GroupFiles, CheckGroups, UpdateGroups110,
};

}  // namespace upgrade
