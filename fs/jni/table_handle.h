// The table handle that the data natives of an open table take: the address of the table's
// Inode, which `opentable` returned and `closeFile` closes.

#pragma once

#include <jni.h>

#include "fs/client/cache/inode.h"
#include "fs/jni/handles.h"
#include "fs/table/table.h"

namespace tovi::fs {

class FidMsg;

// The open table of `filePtr`, or null when the handle is 0 or names no valid table.
inline Inode* TableOf(jlong filePtr) {
  Inode* inode = InodeOf(filePtr);
  return inode != nullptr && Table::IsValidTable(*inode) ? inode : nullptr;
}

// The FID of what a handle names, for the trace of one that is refused; that of nothing for 0.
const FidMsg& HandleFid(jlong filePtr);

}  // namespace tovi::fs
