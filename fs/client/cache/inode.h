#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fs/client/cache/inode_extension.h"
#include "fs/client/cache/inode_ref.h"
#include "fs/client/file_attr.h"
#include "fs/rpc/intrusive_list.h"

namespace tovi::fs {

class TovClient;
class WriteBehind;
struct InodeUpdate;

// What a client knows of one file: its attributes as last seen, its unwritten data and, for a
// table, the table layer's state. The client's InodeTab owns it.
//
// Thread-safe for all who hold a reference.
class Inode {
 public:
  explicit Inode(TovClient& client);
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;
  ~Inode();

  TovClient& client() const { return client_; }
  const FidMsg& primaryFid() const { return primaryFid_; }
  // False once the inode has been forced out of its table while open.
  bool IsValid() const { return valid_; }

  // Attributes. The size counts the writes that are still buffered.

  TovClntFileAttr Attr() const;
  uint64_t chunkSize() const { return Get(&TovClntFileAttr::chunkSize); }
  uint64_t fileSize() const { return Get(&TovClntFileAttr::fileSize); }
  FileType fileType() const { return Get(&TovClntFileAttr::fileType); }
  FileSubType filesubType() const { return Get(&TovClntFileAttr::filesubType); }
  int mode() const { return Get(&TovClntFileAttr::mode); }
  bool iscompress() const { return Get(&TovClntFileAttr::canCompress); }
  uint8_t compressorType() const { return Get(&TovClntFileAttr::compressorType); }
  bool wireSecurityEnabled() const { return Get(&TovClntFileAttr::wireSecurityEnabled); }

  // What traces call the file. At most 254 characters are kept.
  std::string Name() const { return Get(&TovClntFileAttr::name); }
  void SetName(std::string_view name);

  // How many chunks hold the file's bytes in a range. An empty range counts as one byte, and an
  // empty file has one chunk. With `usePrimaryFid` the first 64 KiB are a chunk of their own.
  uint64_t NumChunks(uint64_t start, uint64_t len, bool usePrimaryFid) const;

  // Writes.

  // Sends every buffer that starts at or below `flushToPos`, or all for 0. With `wait`, returns
  // WriteError() once they are written; without, 0 at once.
  [[nodiscard]] int FlushBuffers(uint64_t flushToPos, bool wait);
  // The first error that a buffered write has met, negative, or 0. It stays until the last close.
  int WriteError() const;

  // The table layer.

  // The inode's extension, made as T(*this) at the first call. All callers name the same T.
  template <typename T>
  T& Extension() {
    InodeExtension* extension = extension_.load(std::memory_order_acquire);
    return static_cast<T&>(extension != nullptr ? *extension : Install(std::make_shared<T>(*this)));
  }

  // For the data path.

  WriteBehind& writeBehind() const { return *writeBehind_; }
  // A write that ends at `end` has been buffered.
  void RaiseSize(uint64_t end);
  // Takes what a write's reply says about the file, as opposed to the chunk that was written.
  void MergePostWriteAttrs(AttrMsg attr);

 private:
  friend class InodeTab;

  template <typename Value>
  Value Get(Value TovClntFileAttr::*field) const {
    const std::lock_guard lock(mutex_);
    return fattr_.*field;
  }

  // Starts afresh as the inode of `fid`.
  void Assign(const FidMsg& fid);
  void SetAttrs(const InodeUpdate& update);
  bool Usable() const;

  // Keeps the first that it is given, and returns that.
  InodeExtension& Install(std::shared_ptr<InodeExtension> extension);
  void ResetTable();
  // Writes out all buffered data and puts. Returns the write error, else the puts' result.
  [[nodiscard]] int FlushAll();
  // The same for a caller who would not report the result, which is left for the next.
  void DrainAll();

  TovClient& client_;
  const std::unique_ptr<WriteBehind> writeBehind_;
  std::atomic<InodeExtension*> extension_{nullptr};

  // Changed under the table's lock.
  FidMsg primaryFid_;
  int ref_ = 0;
  // The table finds this inode by its FID.
  std::atomic<bool> valid_{false};
  // Linked exactly while `ref_` is 0.
  ListLink<Inode> lruLink_;

  // Guards the rest. Taken after the table's lock.
  mutable std::mutex mutex_;
  TovClntFileAttr fattr_;
  // When the attributes were last fresh from a server (see NowSeconds).
  int64_t lastTouched_ = 0;
  std::shared_ptr<InodeExtension> extensionOwner_;
};

}  // namespace tovi::fs
