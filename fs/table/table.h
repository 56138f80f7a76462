#pragma once

#include <memory>
#include <string>

#include "fs/client/cache/inode_extension.h"
#include "fs/proto/common.pb.h"
#include "fs/table/put_router.h"
#include "fs/table/schema_cache.h"
#include "fs/table/tabletcache.h"

namespace tovi::fs {

class Inode;
class TableClient;

// An open table: the owner of what the client knows of it, and of its buffered puts.
//
//   InodeRef inode = TableClient::Of(client).OpenTable(path, &err);
//   Table& table = Table::Of(*inode);
//   err = table.puts().PutRow(std::move(row));
//   err = client.Close(std::move(inode));
//
// Thread-safe for all who hold a reference to its inode, which owns it.
class Table final : public InodeExtension, public std::enable_shared_from_this<Table> {
 public:
  // Whether the inode is that of a table, and has not been invalidated. For checking a handle.
  static bool IsValidTable(const Inode& inode);
  static Table& Of(Inode& inode);

  explicit Table(Inode& inode);

  Inode& inode() const { return inode_; }
  // That of the inode's client.
  TableClient& client() const { return client_; }
  const FidMsg& fid() const { return fid_; }
  // The path that it was last opened by, for traces.
  std::string Name() const;

  TabletCache& tablets() { return tablets_; }
  SchemaCache& schema() { return schema_; }
  PutRouter& puts() { return puts_; }

 private:
  void ResetTable() override;
  void DrainPutBuffers() override { puts_.DrainPutBuffers(); }
  int FlushPutBuffers() override { return puts_.FlushPutBuffers(); }

  Inode& inode_;
  TableClient& client_;
  const FidMsg fid_;
  TabletCache tablets_{*this};
  SchemaCache schema_{*this};
  PutRouter puts_{*this};
};

}  // namespace tovi::fs
