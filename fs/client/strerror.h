#pragma once

#include <climits>
#include <string>

#include "fs/common/errors.h"

namespace tovi::fs {

// The text for an error code of either sign; "Success" for 0.
inline std::string STRERROR(int err) {
  if (err == 0) return "Success";
  // A server can send any number, also the one that has no negation.
  return ErrorText(err < 0 && err != INT_MIN ? -err : err);
}

// For the operations that fail with a negative code, whichever sign their cause had.
constexpr int AsNegative(int err) { return err > 0 ? -err : err; }

}  // namespace tovi::fs
