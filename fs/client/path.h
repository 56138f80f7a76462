#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::fs {

// In bytes. It bounds the text of a symbolic link too.
inline constexpr size_t kMaxPathLength = 4095;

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

// Adds a slash between the two unless `dir` ends in one.
inline std::string JoinPath(std::string_view dir, std::string_view name) {
  return std::string(dir).append(dir.ends_with('/') ? "" : "/").append(name);
}

// The names between the slashes, pointing into the path. None is empty; "." and ".." are kept.
inline std::vector<std::string_view> GetPathComponents(std::string_view path) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const size_t length = std::min(path.find('/'), path.size());
    if (length > 0) names.push_back(path.substr(0, length));
    path.remove_prefix(std::min(length + 1, path.size()));
  }
  return names;
}

}  // namespace tovi::fs
