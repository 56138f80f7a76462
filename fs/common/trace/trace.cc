#include "fs/common/trace/trace.h"

#include <cerrno>
#include <new>

#include "fs/common/trace/caller_id.h"

namespace tovi::fs {

void RecordTrace(TraceSite site, const char* format, const TraceArguments& arguments) {
  GTrace* gt = GT.load(std::memory_order_acquire);
  if (gt == nullptr) return;

  const int savedErrno = errno;
  const bool printsThread = ModuleInfo(site.module).printId == FCPrintID;
  try {
    gt->Gtrace(site, printsThread ? GetMyThreadId() : 0, format, arguments);
  } catch (const std::bad_alloc&) {
    // Rotating a log takes a little memory. Losing a line beats failing the traced operation.
  }
  errno = savedErrno;
}

}  // namespace tovi::fs
