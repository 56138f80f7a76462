// The printers of an entry's caller id, whose meaning depends on the module. Each writes its own
// trailing blank, or nothing at all.

#pragma once

#include <cstdint>

#include "fs/common/trace/text_sink.h"

namespace tovi::fs {

// Client modules: a kernel thread id.
void FCPrintID(TextSink& out, uint64_t id);

// The NFS server: an IPv4 address in the high half and a request identifier in the low.
void NFSPrintID(TextSink& out, uint64_t id);

// File-server modules: when the top two bits are 01, a port in bits 47 to 32 and an IPv4 address
// below it. Any other id prints nothing.
void TOVFSPrintID(TextSink& out, uint64_t id);

}  // namespace tovi::fs
