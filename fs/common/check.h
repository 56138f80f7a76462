// TOVI_CHECK stops the process, naming the condition, when the library itself is misused. It is
// on in every build, and is never for what a peer, a file or a caller's data can cause: those are
// error codes.

#pragma once

#include <cstdio>
#include <cstdlib>

namespace tovi::fs {

[[noreturn, gnu::cold]] inline void CheckFailed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, condition);
  std::abort();
}

}  // namespace tovi::fs

#define TOVI_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::tovi::fs::CheckFailed(__FILE__, __LINE__, #condition))
