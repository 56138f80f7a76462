// An open table, as the extension of its inode.

#include "fs/table/table.h"

#include "fs/client/cache/inode.h"
#include "fs/client/file_attr.h"
#include "fs/table/dbclient.h"

namespace tovi::fs {

bool Table::IsValidTable(const Inode& inode) {
  return inode.IsValid() && inode.fileType() == FTKvstore && inode.filesubType() == FSTKvTable;
}

Table& Table::Of(Inode& inode) { return inode.Extension<Table>(); }

Table::Table(Inode& inode)
    : inode_(inode), client_(TableClient::Of(inode.client())), fid_(inode.primaryFid()) {}

std::string Table::Name() const { return inode_.Name(); }

void Table::ResetTable() {
  tablets_.ClearTabletCache();
  schema_.Reset();
}

}  // namespace tovi::fs
