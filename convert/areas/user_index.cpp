/*
 * Appends one entry per user in file order, so position alone ties an entry to its record number.
 */
#include "convert/areas/user_index.h"

#include "convert/users/user110.h"
#include "support/le.h"
#include "support/record_stream.h"

namespace upgrade {

PermIdxTable ReadPermIdxTable(const Installation& inst) {
  PermIdxTable table;
  RecordReader users(inst.fs(), kRecUser110Size);
  table.open = users.Open(inst.DataFile("users.dat"));
  if (!table.open.ok()) return table;
  while (const uint8_t* rec = users.Next()) {
    table.perm_idx.push_back(GetLEI32(rec + kPermIdxOffset));
  }
  // The loop also ends on a failed read; this status tells a partial table from a full one.
  table.read = users.status();
  users.Close();
  return table;
}

}  // namespace upgrade
