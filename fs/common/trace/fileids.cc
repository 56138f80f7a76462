/*
 * Finds a file's printed name by using its id as the index into a table built from the same list
 * as the enumeration.
 */
#include "fs/common/trace/fileids.h"

#include <cstddef>
#include <iterator>

namespace tovi::fs {
namespace {

constexpr const char* kFileNames[] = {
#define TOVI_FILE_ID(value, enumerator, name) name,
#include "fs/common/trace/fileids.def"
#undef TOVI_FILE_ID
    "Total"};
// Total follows the last listed value, so a skipped number makes the sizes differ.
static_assert(std::size(kFileNames) == static_cast<size_t>(FileId::Total) + 1,
              "the file table has a gap");

}  // namespace

const char* FileIdInfo(FileId id) {
  return id <= FileId::Total ? kFileNames[static_cast<size_t>(id)] : "unknown";
}

}  // namespace tovi::fs
