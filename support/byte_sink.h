// What a stream of bytes is fed to as it goes by, piece by piece in order: a record file read or
// written from start to end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upgrade {

class ByteSink {
 public:
  virtual void Take(const uint8_t* data, size_t size) = 0;

 protected:
  ~ByteSink() = default;
};

}  // namespace upgrade
