// What the requests about directory entries have in common.

#pragma once

#include <cstdint>
#include <string_view>

#include "fs/client/identity/credentials.h"
#include "fs/proto/common.pb.h"

namespace tovi::fs {

// The unit in which servers tell a container's size.
inline constexpr uint64_t kContainerBlockBytes = 8192;

// A request about the entry `name` of the directory `parent`, without credentials.
template <typename Request>
Request EntryRequest(const FidMsg& parent, std::string_view name) {
  Request request;
  *request.mutable_parent() = parent;
  request.set_name(name.data(), name.size());
  return request;
}

// For the kinds of entry that belong to the process, whoever the calling thread acts for.
inline void SetProcessAsOwner(SetattrMsg* sattr) {
  const Identity& process = ProcessIdentity();
  sattr->set_uid(process.uid);
  sattr->set_gid(process.gid);
}

// Stores the size that the reply to a creation tells, if it does and the caller asked.
template <typename Response>
void ReportContainerSize(const Response& response, uint64_t* nameSizeInBytes) {
  if (nameSizeInBytes != nullptr && response.has_containernumblocks()) {
    *nameSizeInBytes = response.containernumblocks() * kContainerBlockBytes;
  }
}

}  // namespace tovi::fs
