// How a C entry refuses an argument: one error trace with a fixed text, EINVAL, and the entry's
// failure value.
//
//   if (fs == nullptr) REFUSE("NULL fs", -1);

#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/rpcthr.h"
#include "hdfs.h"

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
  errno = Positive(err);
  return -1;
}

// A size in bytes for a 32-bit result, which says "at least" rather than wrap.
inline tSize Saturated(uint64_t bytes) {
  return static_cast<tSize>(std::min<uint64_t>(bytes, INT32_MAX));
}

// True, with `errno`, in a process forked from one where the library runs. Its locks there may be
// held for ever by threads that did not come along, and its sockets are the parent's, so an entry
// must ask this before it touches anything, traces included.
inline bool RefusedInForkedChild() {
  if (!RpcThr::InForkedChild()) return false;
  errno = kErrForkedChild;
  return true;
}

// Runs an entry's body, so that no exception reaches a C caller: running out of memory is ENOMEM.
// In a forked child the body does not run.
template <typename Result, typename Body>
Result Guarded(Result failure, Body body) noexcept {
  if (RefusedInForkedChild()) return failure;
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
