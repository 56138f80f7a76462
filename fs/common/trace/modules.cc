/*
 * Finds a module's name, default level and caller-id printer by using its number as the index into
 * a table.
 */
#include "fs/common/trace/modules.h"

#include <iterator>

#include "fs/common/trace/caller_id.h"

namespace tovi::fs {
namespace {

constexpr ModuleRow kModules[] = {
#define TOVI_MODULE(value, enumerator, name, level, printer) {name, TraceLevel::level, printer},
#include "fs/common/trace/modules.def"
#undef TOVI_MODULE
};
static_assert(std::size(kModules) == kNumModules, "the module table has a gap");

// Its printer writes nothing, so callers can use the row without checking the module first.
constexpr ModuleRow kUnknownModule = {"Unknown", TraceLevel::Fatal, [](TextSink&, uint64_t) {}};

}  // namespace

const ModuleRow& ModuleInfo(Module module) {
  return module < Module::Total ? kModules[static_cast<size_t>(module)] : kUnknownModule;
}

}  // namespace tovi::fs
