// The table handle of the data natives.

#include "fs/jni/table_handle.h"

#include "fs/proto/common.pb.h"

namespace tovi::fs {

const FidMsg& HandleFid(jlong filePtr) {
  static const auto* none = new FidMsg;  // never destroyed: writer threads may trace late
  const Inode* inode = InodeOf(filePtr);
  return inode != nullptr ? inode->primaryFid() : *none;
}

}  // namespace tovi::fs
