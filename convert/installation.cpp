/*
 * Builds data file paths from the header's data path, read afresh each call.
 */
#include "convert/installation.h"

#include "support/file_ops.h"

namespace upgrade {

std::string Installation::DataFile(const std::string& name) const {
  return JoinPath(DataPath(), name);
}

}  // namespace upgrade
