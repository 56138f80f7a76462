#include "fs/table/rowfmt/rowcolencoder.h"

#include <utility>

namespace tovi::fs {

void RowColEncoder::Init(PrinterCB printCB, void* printCBArg) {
  *this = {};
  printCB_ = printCB;
  printCBArg_ = printCBArg;
}

void RowColEncoder::Reset() {
  spoiled_ = !WellFormed();
  state_ = kInit;
  isLastValue_ = false;
  blockBytes_ = 0;
}

int RowColEncoder::BuildRowDelete(int64_t version) {
  if (state_ != kInit) return Refuse();
  PrintType(kRowColDeleteAll, true);
  PrintInteger(version);
  state_ = kRowDeleted;
  return 0;
}

int RowColEncoder::PutColumn(StringRef name) {
  if (state_ == kInit) {
    PrintType(kRowColMap, true);
    state_ = kWritingFields;
  }
  if (state_ != kWritingFields || !std::in_range<uint16_t>(name.size())) return Refuse();
  PrintInteger(static_cast<uint16_t>(name.size()));
  Print(name.data(), name.size());
  state_ = kWritingValues;
  return 0;
}

int RowColEncoder::PutValue(int64_t version, bool isLast) {
  if (state_ != kWritingValues) return Refuse();
  version_ = version;
  isLastValue_ = isLast;
  return 0;
}

int RowColEncoder::PutBinary(StringRef value) {
  if (std::in_range<uint8_t>(value.size())) return PutBinaryAs<uint8_t>(kRowColBinary8, value);
  if (std::in_range<uint16_t>(value.size())) return PutBinaryAs<uint16_t>(kRowColBinary16, value);
  if (std::in_range<uint32_t>(value.size())) return PutBinaryAs<uint32_t>(kRowColBinary32, value);
  return Refuse();
}

int RowColEncoder::PutDelete() { return StartValue(kRowColDeleteAll) ? 0 : Refuse(); }

int RowColEncoder::PutDeleteExact() { return StartValue(kRowColDeleteExact) ? 0 : Refuse(); }

int RowColEncoder::PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  if (!StartValue(kRowColExternalFile)) return Refuse();
  const RowColExtFile file{cid, cinum, uniq};
  Print(&file, sizeof(file));
  return 0;
}

int RowColEncoder::Refuse() {
  spoiled_ = true;
  return -1;
}

void RowColEncoder::Print(const void* bytes, size_t len) {
  printCB_(printCBArg_, static_cast<const char*>(bytes), len);
  blockBytes_ += len;
}

template <typename Integer>
void RowColEncoder::PrintInteger(Integer value) {
  Print(&value, sizeof(value));
}

void RowColEncoder::PrintType(RowColValType type, bool isLast) {
  PrintInteger(static_cast<uint8_t>(type | (isLast ? kRowColLastValueFlag : 0)));
}

bool RowColEncoder::StartValue(RowColValType type) {
  if (state_ != kWritingValues) return false;
  PrintType(type, isLastValue_);
  PrintInteger(version_);
  if (isLastValue_) state_ = kWritingFields;
  return true;
}

template <typename Length>
int RowColEncoder::PutBinaryAs(RowColValType type, StringRef value) {
  if (!StartValue(type)) return Refuse();
  PrintInteger(static_cast<Length>(value.size()));
  Print(value.data(), value.size());
  return 0;
}

}  // namespace tovi::fs
