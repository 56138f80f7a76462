// Decodes one block of the row and column format, as a get or a scan returns it. A block that
// decodes must encode again, where the encoder can say the same, to one that decodes to the same
// tokens.

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fs/table/rowfmt/rowcoldecoder.h"
#include "fs/table/rowfmt/rowcolencoder.h"

namespace tovi::fs::fuzz {
namespace {

struct Token {
  enum Kind { Column, Value, Delete, ExtFile, Binary, DeleteExact } kind;
  std::string bytes = {};
  int64_t version = 0;
  bool isLast = false;
  std::array<uint32_t, 3> file = {};

  bool operator==(const Token&) const = default;
};
using Tokens = std::vector<Token>;

constexpr RowColDecoder::TokenCallbacks kCallbacks = {
    .StartColumn =
        [](void* arg, StringRef name) {
          static_cast<Tokens*>(arg)->push_back({.kind = Token::Column, .bytes = std::string(name)});
        },
    .StartValue =
        [](void* arg, int64_t version, bool isLast) {
          static_cast<Tokens*>(arg)->push_back(
              {.kind = Token::Value, .version = version, .isLast = isLast});
        },
    .GetDelete = [](void* arg) { static_cast<Tokens*>(arg)->push_back({.kind = Token::Delete}); },
    .GetExtFile =
        [](void* arg, uint32_t cid, uint32_t cinum, uint32_t uniq) {
          static_cast<Tokens*>(arg)->push_back(
              {.kind = Token::ExtFile, .file = {cid, cinum, uniq}});
        },
    .GetBinary =
        [](void* arg, StringRef data) {
          static_cast<Tokens*>(arg)->push_back({.kind = Token::Binary, .bytes = std::string(data)});
        },
    .GetDeleteExact =
        [](void* arg, int64_t version) {
          static_cast<Tokens*>(arg)->push_back({.kind = Token::DeleteExact, .version = version});
        },
};

Tokens Decode(StringRef block, int* result) {
  RowColDecoder decoder;
  decoder.Init(&kCallbacks);
  Tokens tokens;
  *result = decoder.Decode(block, &tokens);
  return tokens;
}

// The block that says the same, or nothing when the encoder has no way to say it.
std::optional<std::string> Encode(const Tokens& tokens) {
  std::string block;
  RowColEncoder encoder;
  encoder.Init([](void* arg, const char* bytes,
                  size_t len) { static_cast<std::string*>(arg)->append(bytes, len); },
               &block);
  encoder.Reset();
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    int err = 0;
    switch (token.kind) {
      case Token::Column:
        err = encoder.PutColumn(token.bytes);
        break;
      case Token::Value:
        // A row delete is a value without a column.
        if (i == 0 && token.isLast && tokens.size() == 2 && tokens[1].kind == Token::Delete) {
          err = encoder.BuildRowDelete(token.version);
          ++i;
        } else {
          err = encoder.PutValue(token.version, token.isLast);
        }
        break;
      case Token::Delete:
        err = encoder.PutDelete();
        break;
      case Token::ExtFile:
        err = encoder.PutExtFile(token.file[0], token.file[1], token.file[2]);
        break;
      case Token::Binary:
        err = encoder.PutBinary(token.bytes);
        break;
      case Token::DeleteExact:
        err = encoder.PutDeleteExact();
        break;
    }
    if (err) return std::nullopt;
  }
  if (!encoder.WellFormed()) return std::nullopt;
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int result = 0;
  const Tokens tokens = Decode({reinterpret_cast<const char*>(data), size}, &result);
  // A map token alone is a block without cells, which the encoder has no call for.
  if (result != 0 || tokens.empty()) return 0;

  const std::optional<std::string> again = Encode(tokens);
  if (!again) return 0;
  int againResult = 0;
  if (Decode(*again, &againResult) != tokens || againResult != 0) std::abort();
  return 0;
}

}  // namespace tovi::fs::fuzz
