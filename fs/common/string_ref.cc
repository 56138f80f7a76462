/*
 * Copies bytes into an arena or onto the heap, and frees heap copies.
 */
#include "fs/common/string_ref.h"

#include <memory>

#include "fs/common/arena.h"

namespace tovi::fs {

void StringRef::CopyMem(StringRef src, Arena* arena) {
  if (src.empty()) return SetData(nullptr, 0);

  char* bytes =
      arena != nullptr ? arena->Allocate(src.size()) : std::allocator<char>().allocate(src.size());
  SetData(bytes, src.copy(bytes, src.size()));
}

void StringRef::ReleaseMem() {
  // Deallocation needs the size that was allocated, so the view must still cover the whole copy.
  if (data() != nullptr) std::allocator<char>().deallocate(const_cast<char*>(data()), size());
  SetData(nullptr, 0);
}

}  // namespace tovi::fs
