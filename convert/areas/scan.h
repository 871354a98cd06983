// Scan settings: every scan file of every message and file base rebuilt with one record per
// user of "users.dat", keyed by the user's permanent index.
#pragma once

#include <cstdint>

#include "convert/conversion.h"

namespace upgrade {

// Old message scan record (record n belongs to user record n): Scan1, Scan2.
constexpr uint32_t kRecMsgScan110Size = 2;
// New message scan record: PermIdx int32 at 0, Scan1 at 4, Scan2 at 5.
constexpr uint32_t kRecMsgScanSize = 6;
constexpr uint32_t kMsgScanScan1 = 4;
constexpr uint32_t kMsgScanScan2 = 5;
// Old file scan record: Scan at 0, ScanDate int32 (DOS packed) at 1.
constexpr uint32_t kRecFileScan110Size = 5;
// New file scan record: PermIdx int32 at 0, Scan at 4, ScanDate at 5.
constexpr uint32_t kRecFileScanSize = 9;
constexpr uint32_t kFileScanScan = 4;
constexpr uint32_t kFileScanDate = 5;

struct MsgScan {
  uint8_t scan1;
  uint8_t scan2;
};

struct FileScan {
  uint8_t scan;
  int32_t scan_date;
};

// The settings of user record n (counting from 1) for the message base `base` (a
// RecMessageBase112), from the base's old scan file or the base's defaults.
MsgScan GetMsgScan(const Installation& inst, const uint8_t* base, int32_t n);
// The same for the file base `base` (a RecFileBase112).
FileScan GetFileScan(const Installation& inst, const uint8_t* base, int32_t n);

// The rules behind both: the settings from a stored old record (null when the user has none).
MsgScan MsgScanFrom(const uint8_t* base, const uint8_t* stored);
FileScan FileScanFrom(const uint8_t* base, const uint8_t* stored, int32_t now_dos);

// Rebuilds every scan file. True when the stage may go on; false, with nothing printed after the
// title, when "users.dat", "mbases.dat" or "fbases.dat" cannot be opened or read, or when a scan
// file could not be read or its new file written (the old scan file of that base is then left
// as it was, and no later base is converted).
bool UpdateSCN112(const Installation& inst, RunContext& run);

extern const Conversion kScanConversion;

}  // namespace upgrade
