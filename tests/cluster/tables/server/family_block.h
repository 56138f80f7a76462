// The bytes in which the cells of one family of one row travel. Written apart from the client's
// code for them, and stricter: it reads only what a correct writer makes.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::fs::test::server {

// One thing that a put does to a row. Its views point into the request.
struct Change {
  enum Kind { Set, DeleteVersion, DeleteColumn, DeleteFamily, DeleteRow };

  Kind kind = Set;
  int32_t family = 0;
  std::string_view column = {};
  int64_t version = 0;
  std::string_view value = {};
};

// Appends what `block` does to `changes`. Throws a Violation.
void ReadFamilyBlock(int32_t family, std::string_view block, std::vector<Change>& changes);

// Appends the cells of one family to a string.
class FamilyBlockWriter {
 public:
  explicit FamilyBlockWriter(std::string& out) : out_(out), start_(out.size()) {}

  // The versions of a column must follow each other, and `column` must outlive the next call.
  void Add(std::string_view column, int64_t version, std::string_view value);
  size_t Length() const { return out_.size() - start_; }

 private:
  std::string& out_;
  const size_t start_;
  std::string_view column_;
  size_t lastTypeAt_ = 0;
};

}  // namespace tovi::fs::test::server
