/*
 * Owns one uniquely named directory under the system's temporary one, from mkdtemp to the
 * recursive removal.
 */
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tovi::fs::test {

TempDir::TempDir() {
  std::string name = std::filesystem::temp_directory_path() / "tovi-XXXXXX";
  if (!mkdtemp(name.data())) throw std::system_error(errno, std::generic_category(), name);
  path_ = name;
}

TempDir::~TempDir() {
  // Takes the overload that reports errors without throwing, as this is a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(std::string_view name, std::string_view contents) const {
  const std::filesystem::path file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out;
  // Set before the open so that a failed open throws too; the flush makes a late write error throw
  // here, not vanish in the stream's destructor.
  out.exceptions(std::ios::failbit | std::ios::badbit);
  out.open(file, std::ios::binary);
  out << contents << std::flush;
  return file;
}

std::string TempDir::Read(std::string_view name) const {
  std::ostringstream contents;
  contents << std::ifstream(path_ / name, std::ios::binary).rdbuf();
  return contents.str();
}

}  // namespace tovi::fs::test
