#pragma once

#include <string_view>

namespace tovi::fs {

// A path cut at its last slash. Both parts point into the path.
struct PathSplit {
  // Empty for an entry of the root, which is also what a walk of the empty path finds.
  std::string_view parent;
  std::string_view name;
  // Without one, the whole path is the name.
  bool hasSlash = false;

  // False for "", "." and "..", which stand for a directory but are no entry of it. A removal
  // refuses them.
  bool NamesAnEntry() const { return !name.empty() && name != "." && name != ".."; }
};

// "/a/b/" has the parent "/a/b" and an empty name; see StripTrailingSlashes.
constexpr PathSplit SplitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {path.substr(0, 0), path, false};
  return {path.substr(0, slash), path.substr(slash + 1), true};
}

// The root stays "/".
constexpr std::string_view StripTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

}  // namespace tovi::fs
