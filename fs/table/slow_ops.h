#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "fs/client/process/settings.h"
#include "fs/common/clock.h"

namespace tovi::fs {

// How long an operation that began at `start` took, in milliseconds, if that is long enough to be
// traced as slow.
inline std::optional<int64_t> SlowMillis(SteadyTime start) {
  const int threshold = slowOpsTraceThreshold;
  if (threshold <= 0) return std::nullopt;
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - start).count();
  return millis >= threshold ? std::optional<int64_t>(millis) : std::nullopt;
}

}  // namespace tovi::fs
