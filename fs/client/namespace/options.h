// The optional arguments of TovClient's operations on names.
//
// A `trailpath` is written only with kErrCrossCluster. It gets the text of the link that leads out
// of the cluster ("/tovi/OTHER/..." or "tovifs://..."), followed by all the names that were left.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovi::fs {

class FidMsg;
struct TovClntFileAttr;

struct LookupOptions {
  // Follow a symbolic link that is the last name. Those before it are always followed.
  bool resolveLast = false;
  // The directory that the path starts in, if not the cluster's root. The path cache is not used.
  const FidMsg* startFid = nullptr;
  // Valid after a lookup that succeeded. It has the FID, and a `volAttr` if the last name is a
  // volume link.
  TovClntFileAttr* fattr = nullptr;
  std::string* trailpath = nullptr;
  // Whom to ask as, if not the calling thread's user.
  const char* username = nullptr;
};

struct CreateOptions {
  // The new file's whole path, under which it enters the path cache.
  std::string_view path = {};
  // Gets the attributes of the inode that is returned.
  TovClntFileAttr* respFattr = nullptr;
  // Gets the size of the parent's container, if the server tells it.
  uint64_t* nameSizeInBytes = nullptr;
};

struct MkdirOptions {
  // CompressBit and ChunkSizeBit select `compress` and `chunkSize`; other bits are ignored.
  int mask = 0;
  int mode = 0;
  bool compress = true;
  uint64_t chunkSize = 0;
  // For TraverseAndCreateDirs: make the missing directories of the parent path too.
  bool createIntermediate = false;
  std::string* trailpath = nullptr;
  // Gets the size of the parent's container, if a request is sent and the server tells it.
  uint64_t* nameSizeInBytes = nullptr;
};

struct ReaddirOptions {
  // A volume link is always listed with the FID and attributes of the volume's root. This gives it
  // the type FTVolLink and a `volAttr` as well.
  bool showVols = false;
  bool showHidden = false;
  // Keep the entries out of the path cache and the inode table.
  bool dontCacheFids = false;
};

// The values are the permission bits that are tested.
enum AccessCheckType : int {
  NO_ACCESS_CHECK = 0,
  EXECUTE_ACCESS_CHECK = 1,
  WRITE_ACCESS_CHECK = 2,
  READ_ACCESS_CHECK = 4,
};

struct OpenOptions {
  AccessCheckType access = NO_ACCESS_CHECK;
  // EINVAL for a directory, a table and the like.
  bool failIfNotRegular = false;
  std::string* trailpath = nullptr;
};

}  // namespace tovi::fs
