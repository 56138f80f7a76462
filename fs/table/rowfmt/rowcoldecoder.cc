#include "fs/table/rowfmt/rowcoldecoder.h"

#include <cstring>

#include "fs/table/rowfmt/rowcolparser.h"

namespace tovi::fs {
namespace {

// False if the reader has no such callback.
template <typename Callback, typename... Args>
bool Report(Callback* callback, Args... args) {
  if (callback == nullptr) return false;
  callback(args...);
  return true;
}

bool ReportValue(const RowColDecoder::TokenCallbacks& cbs, const RowColParseCtx::Value& value,
                 void* cbarg) {
  if (value.type == kRowColMap) return true;
  if (!Report(cbs.StartValue, cbarg, value.version, value.isLast)) return false;

  switch (value.type) {
    case kRowColDeleteAll:
      return Report(cbs.GetDelete, cbarg);
    case kRowColDeleteExact:
      return Report(cbs.GetDeleteExact, cbarg, value.version);
    case kRowColExternalFile: {
      RowColExtFile file{};
      std::memcpy(&file, value.data.data(), sizeof(file));
      return Report(cbs.GetExtFile, cbarg, file.cid, file.cinum, file.uniq);
    }
    default:
      return Report(cbs.GetBinary, cbarg, value.data);
  }
}

}  // namespace

int RowColDecoder::Decode(StringRef block, void* cbarg) const {
  RowColParseCtx ctx{.buf = block};
  while (RowColParseNext(&ctx) == 0) {
    if (ctx.state == RowColParseCtx::kFinished) return 0;
    const bool reported = ctx.state == RowColParseCtx::kFoundField
                              ? Report(cbs_->StartColumn, cbarg, ctx.field)
                              : ReportValue(*cbs_, ctx.value, cbarg);
    if (!reported) break;
  }
  return -1;
}

}  // namespace tovi::fs
