#pragma once

#include <cstdint>

namespace tovi::fs {

// A lower level is more severe. Fatal and Err entries are written out at once; neither stops the
// process. Total is for modules only, and admits every entry.
enum class TraceLevel : uint8_t { Fatal, Err, Warn, Info, Debug, Total };

// The printed names, by level.
inline constexpr const char* LevelInfo[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};

enum class GTraceMode : uint8_t {
  DEFAULT,           // entries stay in memory until the buffer is dumped
  CONTINUOUS,        // each entry is printed as it is made
  CONTINUOUS_SHORT,  // the same, without level, module and caller, and with one time a second
};

}  // namespace tovi::fs
