#include "convert/areas/base_copy.h"

#include <cstring>
#include <string>
#include <vector>

#include "driver/config_header.h"
#include "support/console.h"
#include "support/record_stream.h"
#include "support/strings.h"

namespace upgrade {

bool CopyConverted(const BaseCopy& copy) {
  Say(copy.title);
  const std::string old_upper = StrUpper(copy.old_name);
  const std::string new_upper = StrUpper(copy.new_name);
  RecordReader reader(copy.old_size);
  int32_t code = reader.Open(DataFile(copy.old_name));
  if (code == kIoNotFound) {
    SayLine("No database found");
    return true;
  }
  if (code != kIoOk) {
    SayLine("UNABLE TO OPEN " + old_upper);
    return false;
  }
  RecordWriter writer(copy.new_size);
  if (writer.Create(DataFile(copy.new_name)) != kIoOk) {
    SayLine("UNABLE TO CREATE " + new_upper);
    return false;
  }
  std::vector<uint8_t> out(copy.new_size);
  while (const uint8_t* rec = reader.Next()) {
    std::memset(out.data(), 0, out.size());
    copy.convert(rec, out.data());
    if (!writer.Put(out.data())) {
      writer.Abandon();
      SayLine("UNABLE TO WRITE " + new_upper);
      return false;
    }
  }
  if (reader.error() != kIoOk) {
    writer.Abandon();
    SayLine("UNABLE TO READ " + old_upper);
    return false;
  }
  reader.Close();
  if (!writer.Finish()) {
    writer.Abandon();
    SayLine("UNABLE TO WRITE " + new_upper);
    return false;
  }
  SayLine("Success");
  return true;
}

}  // namespace upgrade
