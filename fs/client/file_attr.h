// A file's attributes as the client hands them to its callers and keeps them in its inodes.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fs/proto/common.pb.h"

namespace tovi::fs {

// Which attributes an operation sets.
enum BitMask : int {
  UserBit = 1 << 0,
  GroupBit = 1 << 1,
  MtimeBit = 1 << 2,
  AtimeBit = 1 << 3,
  ModeBit = 1 << 4,
  ReplBit = 1 << 5,  // Accepted, without effect: replication belongs to the volume.
  CompressBit = 1 << 6,
  ChunkSizeBit = 1 << 7,
  TruncateBit = 1 << 8,  // To length 0.
  CompressorTypeBit = 1 << 9,
  ServerMtimeBit = 1 << 10,  // The server stamps the time.
  ServerCtimeBit = 1 << 11,
  WireSecureBit = 1 << 12,
};

// The volume link through which a volume's root was reached.
struct TovClntVolAttr {
  std::string volName;
  VolLinkAttributeType volLinkAttrType = VolLinkAttrTypeDefault;
  // The FID of the link itself.
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
};

struct TovClntFileAttr {
  // In `mode`, `uid` or `gid` of a request.
  static constexpr int kNotGiven = -1;

  // Bits of BitMask.
  int mask = 0;
  int replication = 0;
  uint64_t chunkSize = 0;
  int mode = 0;
  int keytype = 0;
  int uid = 0;
  int gid = 0;
  // Milliseconds since the epoch.
  uint64_t mtime = 0;
  uint64_t atime = 0;
  uint64_t fileSize = 0;
  std::string name;
  std::optional<TovClntVolAttr> volAttr;
  FileType fileType{};
  FileSubType filesubType{};
  FidMsg fid;
  FidMsg parentFid;
  bool canCompress = true;
  uint8_t compressorType = 0;
  // The record has been filled from a server's answer.
  bool valid = false;
  uint64_t nblocks = 0;
  // The file's data is encrypted on the wire.
  bool wireSecurityEnabled = false;
};

// Copies the attributes that `attr` has, leaves the others, and marks the record valid.
void GetAttrFromMsg(const AttrMsg& attr, TovClntFileAttr* fattr);

// Sets in `sattr` what the mask of `fattr` selects. EINVAL if a selected value is not given.
[[nodiscard]] int FillSetattrMsg(const TovClntFileAttr& fattr, SetattrMsg* sattr);

// Between the wire's times, in seconds and hundreds of microseconds, and milliseconds.
uint64_t ToMillis(const FileTimeMsg& time);
FileTimeMsg ToFileTime(uint64_t millis);

// The time now, to the wire's full precision.
FileTimeMsg GetTime();

}  // namespace tovi::fs
