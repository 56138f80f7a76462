// File ids.

#pragma once

#include <cstdint>

#include "fs/proto/common.pb.h"

namespace tovi::fs {

inline FidMsg MakeFid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg fid;
  fid.set_cid(cid);
  fid.set_cinum(cinum);
  fid.set_uniq(uniq);
  return fid;
}

// The root directory of the volume whose root container is `cid`.
inline FidMsg VolumeRootFid(uint32_t cid) {
  constexpr uint32_t kRootInode = 16;
  constexpr uint32_t kRootUniq = 2;
  return MakeFid(cid, kRootInode, kRootUniq);
}

// Addresses a call to a container as a whole.
inline FidMsg ContainerFid(uint32_t cid) { return MakeFid(cid, 0, 0); }

inline bool FidEquals(const FidMsg& a, const FidMsg& b) {
  return a.cinum() == b.cinum() && a.uniq() == b.uniq() && a.cid() == b.cid();
}

}  // namespace tovi::fs
