// Trace sites. A file says once whom it traces as, and then each site is one line:
//
//   TRACE_SOURCE(Cidcache, FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC);
//   ...
//   TRACE(Err, "Lookup of %s in %llu.%llu.%llu failed, error %lld", name, parentFid, err);
//
// The format is a literal in the manner of printf, without a line end, and is checked against the
// arguments at compile time (but see RuntimeFormat). Without arguments it is plain text.
//
//   - Numbers are integers, enums, bools, pointers and atomics of these. They are widened to 64
//     bits with their sign, so %lld, %llu, %d, %x and %p suit any of them.
//   - Texts, for %s, are C strings (null prints "(nil)"), strings, string views and
//     Printable(bytes). The first 63 characters are kept.
//   - A file id (anything with `cid`, `cinum` and `uniq`) is three numbers, TraceIp(ip) four.
//   - An entry holds two texts and 16 numbers in any order, or four texts.
//
// A site evaluates its arguments only when the module's level admits it, keeps `errno`, never
// throws, and does nothing before InitGT. The caller id is the kernel thread id for the client
// modules and 0 for the others.

#pragma once

#include "fs/common/trace/arguments.h"
#include "fs/common/trace/gtrace.h"
#include "fs/common/trace/printable.h"

// Names the Module and the FileId of the sites in its scope. One in a class or a function takes
// the place of the file's; a header puts it nowhere else.
#define TRACE_SOURCE(module, fileId)                                       \
  [[maybe_unused]] static constexpr ::tovi::fs::TraceSource kTraceSource { \
    ::tovi::fs::Module::module, ::tovi::fs::FileId::fileId                 \
  }

// `level` is Fatal, Err, Warn, Info or Debug.
#define TRACE(level, ...) TRACE_AT(::tovi::fs::TraceLevel::level, __VA_ARGS__)

// With a level chosen at run time: TRACE_AT(quiet ? TraceLevel::Debug : TraceLevel::Err, ...).
#define TRACE_AT(level, ...) TRACE_AS(kTraceSource, level, __VA_ARGS__)

// Under another module than the file's: TRACE_IN(Tabletcache, Debug, ...).
#define TRACE_IN(module, level, ...)                                                   \
  TRACE_AS((::tovi::fs::TraceSource{::tovi::fs::Module::module, kTraceSource.fileId}), \
           ::tovi::fs::TraceLevel::level, __VA_ARGS__)

// With a TraceSource and a TraceLevel chosen at run time, for code that traces on behalf of its
// caller.
#define TRACE_AS(source, siteLevel, ...)                                           \
  do {                                                                             \
    const ::tovi::fs::TraceSite traceSite = (source).Site(__LINE__, (siteLevel));  \
    if (::tovi::fs::TraceAdmits(traceSite.module, traceSite.level)) [[unlikely]] { \
      ::tovi::fs::Trace(traceSite, __VA_ARGS__);                                   \
    }                                                                              \
  } while (false)

// Whether a site at `level` would record, for work that serves only the trace.
#define TRACE_ENABLED(level) \
  ::tovi::fs::TraceAdmits(kTraceSource.module, ::tovi::fs::TraceLevel::level)

namespace tovi::fs {

struct TraceSource {
  [[gnu::always_inline]] constexpr TraceSite Site(int line, TraceLevel level) const {
    return {fileId, static_cast<uint16_t>(line), module, level};
  }

  Module module;
  FileId fileId;
};

[[gnu::always_inline]] inline bool TraceAdmits(Module module, TraceLevel level) {
  const GTrace* gt = GT.load(std::memory_order_acquire);
  return gt != nullptr && level <= gt->GetModuleLevel(module);
}

void RecordTrace(TraceSite site, const char* format, const TraceArguments& arguments);

// Shared by all sites that pass the same kinds of value, which keeps each down to one call.
template <typename... Values>
[[gnu::noinline, gnu::cold]] void TraceValues(TraceSite site, const char* format,
                                              Values... values) {
  RecordTrace(site, format, TraceArguments(values...));
}

template <typename T>
using TraceValueOf = decltype(ToTraceValue(std::declval<const T&>()));

template <typename... Args>
[[gnu::always_inline]] inline void Trace(TraceSite site, TraceFormat<TraceValueOf<Args>...> format,
                                         const Args&... args) {
  TraceValues(site, format.text, ToTraceValue(args)...);
}

}  // namespace tovi::fs
