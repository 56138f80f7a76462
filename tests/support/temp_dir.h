#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tovi::fs::test {

// A new directory that is removed, with all it holds, at the end of its scope.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& Path() const { return path_; }

  // Writes the file `name`, making its parents, and returns its whole path.
  std::string Write(std::string_view name, std::string_view contents) const;
  // Empty when there is no such file.
  std::string Read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tovi::fs::test
