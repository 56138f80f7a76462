#include "fs/table/rowfmt/rowcolparser.h"

#include <cstring>

namespace tovi::fs {
namespace {

// Each of these takes something off the front of `buf`, or returns false if it is not all there.

bool TakeBytes(StringRef* buf, size_t len, StringRef* bytes) {
  if (buf->size() < len) return false;
  bytes->SetData(buf->data(), len);
  buf->remove_prefix(len);
  return true;
}

template <typename Integer>
bool TakeInteger(StringRef* buf, Integer* value) {
  StringRef bytes;
  if (!TakeBytes(buf, sizeof(Integer), &bytes)) return false;
  std::memcpy(value, bytes.data(), sizeof(Integer));
  return true;
}

template <typename Length>
bool TakeCounted(StringRef* buf, StringRef* bytes) {
  Length len = 0;
  return TakeInteger(buf, &len) && TakeBytes(buf, len, bytes);
}

bool TakePayload(StringRef* buf, RowColValType type, StringRef* data) {
  switch (type) {
    case kRowColMap:
    case kRowColDeleteAll:
    case kRowColDeleteExact:
      return TakeBytes(buf, 0, data);
    case kRowColExternalFile:
      return TakeBytes(buf, sizeof(RowColExtFile), data);
    case kRowColBinary8:
      return TakeCounted<uint8_t>(buf, data);
    case kRowColBinary16:
      return TakeCounted<uint16_t>(buf, data);
    case kRowColBinary32:
      return TakeCounted<uint32_t>(buf, data);
  }
  return false;
}

int ParseValue(RowColParseCtx* ctx) {
  uint8_t typeByte = 0;
  if (!TakeInteger(&ctx->buf, &typeByte)) return -1;

  RowColParseCtx::Value& value = ctx->value;
  value.type = static_cast<RowColValType>(typeByte & ~kRowColLastValueFlag);
  value.isLast = (typeByte & kRowColLastValueFlag) != 0;
  value.version = 0;
  if (value.type != kRowColMap && !TakeInteger(&ctx->buf, &value.version)) return -1;
  if (!TakePayload(&ctx->buf, value.type, &value.data)) return -1;

  if (value.version == kRowColDefaultVersion) value.version = ctx->defaultV;
  ctx->state = RowColParseCtx::kFoundValue;
  return 0;
}

int ParseField(RowColParseCtx* ctx) {
  if (!TakeCounted<uint16_t>(&ctx->buf, &ctx->field)) return -1;
  ctx->state = RowColParseCtx::kFoundField;
  return 0;
}

}  // namespace

int RowColParseNext(RowColParseCtx* ctx) {
  if (ctx->state == RowColParseCtx::kFinished) return -1;
  if (ctx->state != RowColParseCtx::kFoundValue || !ctx->value.isLast) return ParseValue(ctx);
  if (!ctx->buf.empty()) return ParseField(ctx);
  ctx->state = RowColParseCtx::kFinished;
  return 0;
}

}  // namespace tovi::fs
