// Record layouts as data. A conversion is a table of moves from offsets of the old record to
// offsets of the new one, so that the code reads like the record tables it implements; the few
// computed fields (dates, indexes, passwords) are separate, named steps beside the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace upgrade {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

// A length-prefixed string of capacity `cap`: one length byte and `cap` character bytes.
struct StrField {
  uint32_t offset;
  uint32_t cap;
  constexpr uint32_t size() const { return cap + 1; }
};

// Reads the value of a string field: its length byte cut to the field's capacity.
std::string GetStr(ConstBytes rec, StrField f);

// Stores `value` (cut to the capacity) as length byte and characters. Bytes of the field behind
// the value are left as they are.
void PutStr(Bytes rec, StrField f, std::string_view value);

// One move of a conversion table.
struct Move {
  enum class Kind : uint8_t {
    kRaw,    // `size` bytes copied bit for bit
    kStr,    // string copied as a value: min(length byte, from_cap, to_cap) characters
    kWiden,  // unsigned `size`-byte value zero-extended into `to_size` bytes
  };
  Kind kind;
  uint32_t from;
  uint32_t to;
  uint32_t size;     // kRaw, kWiden: bytes read; kStr: capacity of the old field
  uint32_t to_size;  // kWiden: bytes written; kStr: capacity of the new field
};

constexpr Move Raw(uint32_t from, uint32_t to, uint32_t size) {
  return {Move::Kind::kRaw, from, to, size, size};
}
constexpr Move Str(uint32_t from, uint32_t from_cap, uint32_t to, uint32_t to_cap) {
  return {Move::Kind::kStr, from, to, from_cap, to_cap};
}
// The same string field at a new place, same capacity.
constexpr Move Str(uint32_t from, uint32_t to, uint32_t cap) {
  return Str(from, cap, to, cap);
}
constexpr Move Widen(uint32_t from, uint32_t from_size, uint32_t to, uint32_t to_size) {
  return {Move::Kind::kWiden, from, to, from_size, to_size};
}

// Applies every move of the table to `out`; bytes no move names are left as they are (zero in a
// freshly cleared record).
void ApplyMoves(std::span<const Move> moves, ConstBytes old_rec, Bytes out);

// True when every move of the table lies inside records of the given sizes; used in
// static_asserts and tests so that a typo in a table cannot read or write past a record.
constexpr bool MovesFit(std::span<const Move> moves, uint32_t old_size, uint32_t new_size) {
  for (const Move& m : moves) {
    uint32_t from_bytes = m.kind == Move::Kind::kStr ? m.size + 1 : m.size;
    uint32_t to_bytes = m.kind == Move::Kind::kStr ? m.to_size + 1 : m.to_size;
    if (m.from + from_bytes > old_size || m.to + to_bytes > new_size) return false;
    if (m.kind == Move::Kind::kRaw && m.size != m.to_size) return false;
    if (m.kind == Move::Kind::kWiden && m.to_size < m.size) return false;
  }
  return true;
}

}  // namespace upgrade
