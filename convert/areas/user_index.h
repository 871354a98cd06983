// The permanent user index of every 1.10 user record, read once from "users.dat", so that
// conversions that name users by record number need no read per record.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "convert/installation.h"

namespace upgrade {

struct PermIdxTable {
  // PermIdx of user record n (counting from 1) at entry n - 1; whole records only, up to the
  // first record that could not be read.
  std::vector<int32_t> perm_idx;
  IoStatus open;  // the open of "users.dat" (missing() when there is none)
  IoStatus read;  // a read that failed before the end

  // PermIdx of record number n, or nothing when no such record could be read (n below 1 or past
  // the last record read).
  std::optional<int32_t> Find(int32_t n) const {
    if (n < 1 || static_cast<uint64_t>(n) > perm_idx.size()) return std::nullopt;
    return perm_idx[static_cast<size_t>(n - 1)];
  }
};

PermIdxTable ReadPermIdxTable(const Installation& inst);

}  // namespace upgrade
