#pragma once

#include "bench/bench.h"

namespace tovi::fs::bench {

// The environment variable that names the file to which a group's samples are appended.
inline constexpr char kSamplesVariable[] = "TOVI_BENCH_SAMPLES";

// Runs `command` to its end, with its output on standard error so that it stays out of the table,
// or appended to the file `log` if one is named. True if it exits with 0.
[[nodiscard]] bool RunToEnd(const Command& command, const std::string& log = {});

}  // namespace tovi::fs::bench
