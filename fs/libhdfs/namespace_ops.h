// The operations on names behind the C entries. Each takes an absolute path in the client's
// cluster, follows it into another cluster where a symbolic link leads, and tries once more after
// dropping a cached FID that proved stale. Errors are positive.
//
// Thread-safe.

#pragma once

#include <cstdint>
#include <string_view>

#include "hdfs.h"

namespace tovi::fs {

class FidMsg;
class TovClient;
struct TovClntFileAttr;

// The entry itself, not the target of a symbolic link.
[[nodiscard]] int lookupattr(TovClient* client, const char* name, bool needSlashTovi,
                             TovClntFileAttr* fattr, FidMsg* fid);
[[nodiscard]] int lookupattr(TovClient* client, const char* name, bool needSlashTovi);
// One record, or null with `errno`. With `needSlashTovi` the name is reported as
// "/tovi/CLUSTER/..." if it is not already.
hdfsFileInfo* getattr(TovClient* client, const char* name, bool needSlashTovi);
hdfsFileInfo* createHdfsFileInfo(TovClient* client, const char* name, const TovClntFileAttr& fattr,
                                 bool needSlashTovi);
// Frees the texts of one record, not the record.
void FreeFileInfoTexts(hdfsFileInfo* info);

// All entries of the directory, or null with `*perr`. An empty one gives a record array of size 0
// that is not null.
hdfsFileInfo* readdirplus(TovClient* client, const char* name, bool showVols, bool needSlashTovi,
                          bool showHidden, int* numEntries, int* perr);

[[nodiscard]] int mkdirs(TovClient* client, const char* name, int mask, int mode, bool compress,
                         uint64_t chunkSize, uint64_t* nameSizeInBytes);
// Trailing slashes are ignored; a last name that is empty, "." or ".." is EINVAL.
[[nodiscard]] int remove(TovClient* client, const char* name, bool recursive);
// EXDEV if either path leads into another cluster.
[[nodiscard]] int rename(TovClient* client, const char* srcp, const char* dstp);
// readlink, for C++ hosts, is declared in hdfs.h.

// Attributes, chunk locations and container sizes, in attribute_ops.cc.

// `user` and `group` may be null. A mode other than -1 changes the target of a symbolic link, the
// rest the link itself.
[[nodiscard]] int setattr(TovClient* client, const char* name, int mask, const char* user,
                          const char* group, uint64_t mtime, uint64_t atime, int mode,
                          short replication, bool canCompress, uint64_t chunkSize);
// See hdfsGetHosts. Null with `errno` on failure, and with `errno` untouched for no bytes.
char*** getBlockInfo(TovClient* client, const char* name, int64_t start, int64_t len,
                     bool usePrimaryFid);
void FreeHosts(char*** blockHosts);
[[nodiscard]] int getNameContainerSize(TovClient* client, const char* path, uint64_t* size);

}  // namespace tovi::fs
