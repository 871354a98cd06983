#include "convert/areas/groups.h"

#include <array>

#include "driver/config_header.h"
#include "support/console.h"
#include "support/durable.h"
#include "support/file_system.h"
#include "support/le.h"
#include "support/record.h"
#include "support/record_stream.h"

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

void OneFile(const std::string& name) {
  const std::string path = DataFile(name);
  RecordReader old_file(kRecGroup110Size);
  if (old_file.Open(path) != kIoOk) return;
  RecordWriter temp(kRecGroupSize);
  if (temp.Create(DataFile(kTempFile)) != kIoOk) return;
  std::array<uint8_t, kRecGroupSize> out;
  int32_t index = 1;
  while (const uint8_t* rec = old_file.Next()) {
    out.fill(0);
    PutLEI32(out.data() + kIndexOffset, index);
    ApplyMoves(kGroupMoves, ConstBytes(rec, kRecGroup110Size), out);
    if (!temp.Put(out.data())) {
      temp.Abandon();
      return;
    }
    ++index;
  }
  if (old_file.error() != kIoOk) {
    temp.Abandon();
    return;
  }
  old_file.Close();
  if (!temp.Finish()) {
    temp.Abandon();
    return;
  }
  // One rename replaces the group file: it never goes missing, even for a moment.
  if (RenameDurably(temp.path(), path) != kIoOk && FileExist(temp.path())) {
    Fs().Unlink(temp.path());
  }
}

void UpdateGroups110() {
  Say(kTitle);
  OneFile("groups_g.dat");
  OneFile("groups_f.dat");
  SayLine("DONE");
}

}  // namespace upgrade
