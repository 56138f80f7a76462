#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/trace/gtracelevel.h"

namespace tovi::fs {

// The units whose trace level is set separately.
enum class Module : uint8_t {
#define TOVI_MODULE(value, enumerator, name, level, printer) enumerator = (value),
#include "fs/common/trace/modules.def"
#undef TOVI_MODULE
  Total
};

inline constexpr size_t kNumModules = static_cast<size_t>(Module::Total);

class TextSink;

struct ModuleRow {
  const char* name;
  TraceLevel defaultLevel;
  void (*printId)(TextSink& out, uint64_t callerId);
};

// The module's row of the table; a placeholder for a number outside it.
const ModuleRow& ModuleInfo(Module module);

}  // namespace tovi::fs
