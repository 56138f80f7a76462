// For the traces of operations that find a path first.

#pragma once

#include "fs/common/errors.h"
#include "fs/common/trace/gtracelevel.h"
#include "fs/proto/common.pb.h"

namespace tovi::fs {

// A path that goes on in another cluster is a redirection, and no error to log.
constexpr TraceLevel LookupFailureLevel(int err) {
  return err == kErrCrossCluster ? TraceLevel::Debug : TraceLevel::Err;
}

// As in "attempt to open a %s".
constexpr const char* FileKindName(FileType type) {
  switch (type) {
    case FTRegular:
      return "regular file";
    case FTDirectory:
      return "directory";
    case FTSymlink:
      return "symbolic link";
    case FTVolLink:
      return "volume link";
    case FTKvstore:
      return "kvstore file";
    default:
      return "unknown";
  }
}

}  // namespace tovi::fs
