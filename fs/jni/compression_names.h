// The names by which Java knows the compression codecs of a file.

#pragma once

#include <cstdint>
#include <string_view>

namespace tovi::fs {

// "default", "lzf", "lz4", "zlib", or "unknown" for any other type.
std::string_view CompressionName(uint8_t type);
// The type of a name, which must match whole and in case. Returns 0 or EINVAL.
[[nodiscard]] int CompressionId(std::string_view name, uint8_t* type);

}  // namespace tovi::fs
