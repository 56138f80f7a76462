/*
 * Translates between the cells of one family in a row and their packed bytes. A block is either a
 * single delete of the family or a map of columns, each followed by its values up to one flagged
 * as last. ReadFamilyBlock turns it into changes whose views point into the block.
 * FamilyBlockWriter makes only the map form, and flags each value as last until another of the
 * same column follows.
 */
#include "tests/cluster/tables/server/family_block.h"

#include "tests/cluster/tables/server/byte_reader.h"

namespace tovi::fs::test::server {
namespace {

constexpr uint8_t kDeleteAll = 1;
constexpr uint8_t kColumnMap = 4;
constexpr uint8_t kBinary8 = 16;
constexpr uint8_t kBinary16 = 17;
constexpr uint8_t kBinary32 = 18;
constexpr uint8_t kDeleteExact = 20;
// Set in the type of a column's last value.
constexpr uint8_t kLast = 0x80;

// The narrowest type that fits: 255 bytes give kBinary8, 256 give kBinary16 and 65536 give
// kBinary32.
uint8_t BinaryTypeFor(size_t length) {
  return length <= UINT8_MAX ? kBinary8 : length <= UINT16_MAX ? kBinary16 : kBinary32;
}

std::string_view ReadBinary(ByteReader& reader, uint8_t type) {
  const size_t length = type == kBinary8    ? reader.Fixed<uint8_t>()
                        : type == kBinary16 ? reader.Fixed<uint16_t>()
                                            : reader.Fixed<uint32_t>();
  Insist(type == BinaryTypeFor(length), "a value's length is wider than it need be");
  return reader.Bytes(length);
}

// Returns whether it was the last of its column.
bool ReadValue(ByteReader& reader, Change& change) {
  // The top bit is the flag and the rest the type: 0x90 is a last value of type kBinary8.
  const auto flagged = reader.Fixed<uint8_t>();
  change.version = reader.Fixed<int64_t>();
  switch (const uint8_t type = flagged & ~kLast) {
    case kBinary8:
    case kBinary16:
    case kBinary32:
      change.value = ReadBinary(reader, type);
      break;
    case kDeleteAll:
      change.kind = Change::DeleteColumn;
      break;
    case kDeleteExact:
      change.kind = Change::DeleteVersion;
      break;
    default:
      throw Violation(EINVAL, "a value is neither bytes nor a delete");
  }
  return flagged & kLast;
}

template <std::integral Number>
void AppendFixed(std::string& out, Number number) {
  out.append(reinterpret_cast<const char*>(&number), sizeof number);
}

}  // namespace

void ReadFamilyBlock(int32_t family, std::string_view block, std::vector<Change>& changes) {
  ByteReader reader(block);
  const auto first = reader.Fixed<uint8_t>();
  // Such a block is nine bytes in all: this one and the version.
  if (first == (kDeleteAll | kLast)) {
    changes.push_back({Change::DeleteFamily, family, {}, reader.Fixed<int64_t>()});
    Insist(reader.AtEnd(), "something follows the delete of a family");
    return;
  }

  Insist(first == (kColumnMap | kLast), "a family starts with neither a map nor a delete");
  do {
    const std::string_view column = reader.Bytes(reader.Fixed<uint16_t>());
    while (!ReadValue(reader, changes.emplace_back(Change{Change::Set, family, column}))) continue;
  } while (!reader.AtEnd());
}

void FamilyBlockWriter::Add(std::string_view column, int64_t version, std::string_view value) {
  // Without the length check, a first column with an empty name would pass for a repeat of the
  // initial `column_`.
  if (Length() > 0 && column == column_) {
    out_[lastTypeAt_] &= static_cast<char>(~kLast);
  } else {
    // Written with the first cell, so a writer that gets none appends nothing.
    if (Length() == 0) AppendFixed<uint8_t>(out_, kColumnMap | kLast);
    AppendFixed<uint16_t>(out_, column.size());
    out_ += column;
    column_ = column;
  }

  const uint8_t type = BinaryTypeFor(value.size());
  // Counted from the start of the whole string, not from `start_`, because it indexes `out_`.
  lastTypeAt_ = out_.size();
  AppendFixed<uint8_t>(out_, type | kLast);
  AppendFixed(out_, version);
  if (type == kBinary8) AppendFixed<uint8_t>(out_, value.size());
  if (type == kBinary16) AppendFixed<uint16_t>(out_, value.size());
  if (type == kBinary32) AppendFixed<uint32_t>(out_, value.size());
  out_ += value;
}

}  // namespace tovi::fs::test::server
