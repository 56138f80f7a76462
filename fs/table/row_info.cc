#include "fs/table/row_info.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "fs/proto/dbserver.pb.h"
#include "fs/table/row_pages.h"
#include "fs/table/rowfmt/rowcolencoder.h"

namespace tovi::fs {

CellRow::CellRow(RowOwner& owner, size_t rowSize, std::string key, std::string tableUuid)
    : RowInfo(owner, rowSize), keyBytes_(std::move(key)), tableUuid_(std::move(tableUuid)) {
  SetKey(keyBytes_);
}

int CellRow::Encode(CompressedRow* header, RowPages& pages) {
  const size_t start = pages.size();
  header->set_compressedkeylength(keyBytes_.size());
  if (!tableUuid_.empty()) header->add_uuids(tableUuid_);
  pages.Append(keyBytes_);

  RowColEncoder encoder;
  encoder.Init(&RowPages::Print, &pages);
  if (int err = EncodeCells(header, encoder)) return err;
  if (!encoder.WellFormed()) return EINVAL;

  // The server finds each family's cells by these lengths alone.
  uint64_t familyBytes = 0;
  for (const FamilyValueIndex& family : header->families()) familyBytes += family.length();
  const size_t rowBytes = pages.size() - start;
  if (familyBytes != rowBytes - keyBytes_.size()) return EINVAL;
  if (rowBytes > UINT32_MAX) return E2BIG;
  header->set_payloadlength(rowBytes);
  return 0;
}

}  // namespace tovi::fs
