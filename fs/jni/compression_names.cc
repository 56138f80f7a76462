/*
 * Converts both ways between a codec's type number and its name; the number is the index in one
 * table, so reordering the table changes the meaning of the numbers.
 */
#include "fs/jni/compression_names.h"

#include <array>
#include <cerrno>

#include "fs/common/trace/trace.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

// By type.
constexpr std::array<std::string_view, 4> kNames = {"default", "lzf", "lz4", "zlib"};

}  // namespace

std::string_view CompressionName(uint8_t type) {
  return type < kNames.size() ? kNames[type] : "unknown";
}

// `type` is left unwritten when no name matches.
int CompressionId(std::string_view name, uint8_t* type) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) {
      *type = static_cast<uint8_t>(i);
      return 0;
    }
  }
  TRACE(Err, "get compressorType failed, invalid compression type");
  return EINVAL;
}

}  // namespace tovi::fs
