// What Java holds of the library: a client as the address of its TovClient, an open file as the
// address of the Inode that it keeps one reference on (0 for none), and InodeAttributes objects
// that carry both with the file's id and sizes.

#pragma once

#include <cerrno>

#include <jni.h>

#include "fs/client/cache/inode_ref.h"
#include "fs/common/errors.h"

namespace tovi::fs {

class Inode;
class TovClient;

inline TovClient* ClientOf(jlong handle) { return reinterpret_cast<TovClient*>(handle); }
inline Inode* InodeOf(jlong handle) { return reinterpret_cast<Inode*>(handle); }

// A cached path that proved stale: the natives drop it and try once more.
inline bool Stale(int err) { return err == ENOENT || err == ESTALE; }

// A new InodeAttributes that takes over the inode's reference, or null for none. When the object
// cannot be made the file is closed again.
jobject CreateInodeAttr(JNIEnv* env, InodeRef inode);
// Whether `iattr` can be filled: it has the fields of an InodeAttributes and is of the class of the
// first one that had them.
bool CanFillInodeAttr(JNIEnv* env, jobject iattr);
// Sets every field of `iattr`, which CanFillInodeAttr admitted, from the inode, and returns its
// size.
uint64_t FillInodeAttr(JNIEnv* env, jobject iattr, const Inode& inode);

}  // namespace tovi::fs
