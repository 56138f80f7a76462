// Java pages: the Page objects that carry file data between Java and the library, each a direct
// buffer over one native page of BlockSize bytes.
//
// Used by the native that was handed the pages, on its thread.

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <jni.h>

namespace tovi::fs {

// The valid bytes of one page, where they lie in memory and in the file.
struct PageSlice {
  iovec iov{};
  int64_t pageId = 0;
  int validStart = 0;
  uint64_t fileOffset = 0;

  uint64_t FileEnd() const { return fileOffset + iov.iov_len; }
  // Where the page's buffer starts.
  const uint8_t* Buffer() const { return static_cast<const uint8_t*>(iov.iov_base) - validStart; }
};

// What a native does with the pages' bytes.
enum class PageUse { kReadFrom, kWrittenInto };

// The pages of a read that lie in the pool, as ReadPages checked them: each page object and the
// buffer that it had then, held until the read is over. So what is moved off a withheld page is
// the page that the read wrote into, whatever Java has put in the array or the page meanwhile.
//
// Belongs to the native that made it, on its thread.
class PoolPages {
 public:
  explicit PoolPages(JNIEnv* env) : env_(env) {}
  PoolPages(const PoolPages&) = delete;
  PoolPages& operator=(const PoolPages&) = delete;
  ~PoolPages();

  // False when the virtual machine has no room for the references.
  [[nodiscard]] bool Add(size_t index, jobject page, jobject buffer);

 private:
  friend void MoveOffWithheldPages(JNIEnv*, const PoolPages&,
                                   const std::vector<std::optional<PageSlice>>&);
  struct Held {
    size_t index;  // in the array, and in the slices
    jobject page;  // global references
    jobject buffer;
  };
  JNIEnv* env_;
  std::vector<Held> held_;
};

// The pages of an array, in its order; a null element gives nothing. False when a page's valid
// bytes lie outside its buffer, or it has none, or it is to be written into and its buffer is
// read-only: nothing of such a call may be read or written. With `pool`, the pages of the pool are
// held there as they were checked.
[[nodiscard]] bool ReadPages(JNIEnv* env, jobjectArray pages, PageUse use,
                             std::vector<std::optional<PageSlice>>* slices,
                             PoolPages* pool = nullptr);

// After a read into the pages that `slices` were read from, with `pool` given: moves every page
// that the read wrote into where a request left unanswered named, since the server may still
// write there, to a buffer of its own with the same capacity and bytes, a pool page of the same
// share where there is one. The old buffer is then no longer a page held by Java, and its memory,
// withheld from the pool, is never handed out again. A page that Java gave another buffer
// meanwhile keeps that one; the old buffer is no page's all the same.
void MoveOffWithheldPages(JNIEnv* env, const PoolPages& pool,
                          const std::vector<std::optional<PageSlice>>& slices);

}  // namespace tovi::fs
