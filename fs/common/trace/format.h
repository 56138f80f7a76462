#pragma once

#include <string_view>

#include "fs/common/trace/arguments.h"
#include "fs/common/trace/text_sink.h"

namespace tovi::fs {

// Applies a printf-style format: each %s takes the next text, and each integer or pointer
// conversion the next number. Safe with any format, even one read from a file: a conversion that
// is of another kind (%n among them), absurdly wide or left without an argument is printed as it
// stands.
void FormatTraceText(TextSink& out, std::string_view format, const TraceArguments& arguments);

}  // namespace tovi::fs
