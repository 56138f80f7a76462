#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "fs/common/trace/gtrace.h"

namespace tovi::fs::test {

// Collects the process's trace lines for the length of its scope, with every module at `level`.
// Makes the trace object if there is none yet. One at a time.
class TraceCapture {
 public:
  explicit TraceCapture(TraceLevel level = TraceLevel::Err);
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  ~TraceCapture();

  // Every line so far, of any thread, buffered ones included.
  std::string Text() const;
  bool Contains(std::string_view text) const { return Text().find(text) != std::string::npos; }

 private:
  FILE* file_;
  TraceLevel formerLevels_[kNumModules];
};

}  // namespace tovi::fs::test
