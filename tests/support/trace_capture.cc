/*
 * Points the trace buffers at a temporary file while the object lives, and reads that file back on
 * request.
 */
#include "tests/support/trace_capture.h"

#include <unistd.h>

#include "fs/common/check.h"
#include "fs/common/trace/trace_buffer.h"

namespace tovi::fs::test {
namespace {

// Entries that are still buffered go to the stream they were made for.
void SendTraceTo(FILE* stream) {
  GTrace& gt = *GT.load();
  gt.Dump();
  for (size_t i = 0; i < gt.NumBuffers(); ++i) gt.Buffer(i).SetFile(stream);
}

}  // namespace

TraceCapture::TraceCapture(TraceLevel level) : file_(std::tmpfile()) {
  TOVI_CHECK(file_ != nullptr && InitGT() == 0);
  SendTraceTo(file_);
  for (size_t i = 0; i < kNumModules; ++i) {
    const auto module = static_cast<Module>(i);
    formerLevels_[i] = GT.load()->GetModuleLevel(module);
    GT.load()->SetModuleLevel(module, level);
  }
}

TraceCapture::~TraceCapture() {
  for (size_t i = 0; i < kNumModules; ++i) {
    GT.load()->SetModuleLevel(static_cast<Module>(i), formerLevels_[i]);
  }
  // The buffers must let go of the file before it is closed, or later lines would go to a dead
  // stream.
  SendTraceTo(stderr);
  std::fclose(file_);
}

std::string TraceCapture::Text() const {
  DumpTrace();
  std::string text;
  char block[4096];
  // pread leaves the file offset alone, so reading does not move where the trace writes next; the
  // length of the text so far is the next offset to read.
  for (ssize_t got; (got = pread(fileno(file_), block, sizeof(block), text.size())) > 0;) {
    text.append(block, got);
  }
  return text;
}

}  // namespace tovi::fs::test
