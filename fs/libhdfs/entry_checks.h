// How a C entry refuses an argument: one error trace with a fixed text, EINVAL, and the entry's
// failure value.
//
//   if (fs == nullptr) REFUSE("NULL fs", -1);

#pragma once

#include <cerrno>
#include <new>

#include "fs/common/trace/trace.h"

// A macro, since a trace's text must be a literal at its site.
#define REFUSE(text, failure) \
  do {                        \
    TRACE(Err, text);         \
    errno = EINVAL;           \
    return failure;           \
  } while (false)

namespace tovi::fs {

// For the entries: `errno` of a client's error, and the failure value.
inline int Failed(int err) {
  errno = err < 0 ? -err : err;
  return -1;
}

// Runs an entry's body, so that no exception reaches a C caller: running out of memory is ENOMEM.
template <typename Result, typename Body>
Result Guarded(Result failure, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    errno = EIO;
  }
  return failure;
}

}  // namespace tovi::fs
