#pragma once

namespace tovi::fs {

// What the table layer keeps for each open table.
//
// The inode owns it, through a std::shared_ptr, until the inode is given to another file or the
// client goes. It may be destroyed under the inode table's lock, and after the client's extension.
class InodeExtension {
 public:
  virtual ~InodeExtension() = default;

  // The inode can no longer be found by its FID: forget what was learned from the servers. Runs
  // under the inode table's lock. After a forced invalidation the table is still open, and other
  // threads may be using it.
  virtual void ResetTable() = 0;

  // Sends the buffered puts and waits for them, at a close whose result nobody reads.
  virtual void DrainPutBuffers() = 0;
  // The same, and hands over the error of any flush that has failed, at TovClient::Close.
  [[nodiscard]] virtual int FlushPutBuffers() = 0;
};

}  // namespace tovi::fs
