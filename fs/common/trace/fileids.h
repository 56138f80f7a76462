#pragma once

#include <cstdint>

namespace tovi::fs {

// The source file that a trace entry names.
enum class FileId : uint16_t {
#define TOVI_FILE_ID(value, enumerator, name) enumerator = (value),
#include "fs/common/trace/fileids.def"
#undef TOVI_FILE_ID
  Total
};

// The file's printed name; a placeholder for an id outside the table.
const char* FileIdInfo(FileId id);

}  // namespace tovi::fs
