// What the natives that remove an entry by path share: finding the entry with its directory and
// its attributes, and keeping the client's caches true once it is gone.
//
// Used by a native on its own thread.

#pragma once

#include <string>
#include <string_view>

#include "fs/client/file_attr.h"
#include "fs/client/path.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/common.pb.h"

namespace tovi::fs {

class TovClient;

struct RemovalTarget {
  FidMsg parent;
  FidMsg fid;
  TovClntFileAttr fattr;
};

// Finds an entry's directory, following a link that the directory's path ends in. With a trail
// path, a path that leaves the cluster gives a trail that ends with the entry.
[[nodiscard]] int LookupParent(TovClient& client, const PathSplit& split, std::string* trailPath,
                               FidMsg* parent);

// Finds the entry that `path` names, split as `split`, with its directory and attributes. A stale
// path (2 or 116) is dropped from the path cache and walked again from the directory on: once when
// the entry's lookup meets it, which drops the directory's path too, and once more when the fetch
// of its attributes does. Traces as its caller, `source`.
[[nodiscard]] int FindRemovalTarget(TovClient& client, std::string_view path,
                                    const PathSplit& split, std::string* trailPath,
                                    TraceSource source, RemovalTarget* target);

// After the removal of `path` from `parent` ended with `err`: the paths below a removed entry leave
// the path cache, and the directory's attributes are to be fetched again.
void ForgetRemoved(TovClient& client, std::string_view path, const FidMsg& parent, int err,
                   TraceSource source);

}  // namespace tovi::fs
