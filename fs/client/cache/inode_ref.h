#pragma once

#include <memory>

namespace tovi::fs {

class Inode;

struct InodeCloser {
  void operator()(Inode* inode) const;
};

// One reference to an inode, which is to say an open file or table. Dropping it closes the file and
// throws the result away, so whoever may have written hands it to TovClient::Close instead.
//
// The Java face keeps `ref.release()` as its handle, and closes `InodeRef(handle)`.
using InodeRef = std::unique_ptr<Inode, InodeCloser>;

}  // namespace tovi::fs
