// The arguments and results of TovClient's operations on file data.

#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "fs/client/cache/inode_ref.h"

namespace tovi::fs {

class FidMsg;

// The chunk that a stream has read from last, which spares its next read the lookup. It belongs to
// that stream and has no lock.
struct SecondaryFid {
  uint64_t chunkIdx = UINT64_MAX;
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
};

struct FileRead {
  uint64_t startOff = 0;
  // Filled in order; together they give the length, at most INT_MAX. They may be cut anywhere, and
  // nothing outside them is written to. A server on this host fills whole pool pages in place.
  std::span<const iovec> iov = {};
  // Only traced.
  uint64_t intendReadTillOffset = 0;
  SecondaryFid* sfid = nullptr;
};

// A file to read without opening it first.
struct UnopenedFile {
  // Its own FID or, with `name`, that of the directory that the name starts from.
  const FidMsg& fid;
  std::optional<std::string_view> name = {};
  uint64_t chunkSize = 0;
};

struct ReadOutcome {
  // There were fewer bytes than asked for.
  bool eof = false;
  // How many came through shared memory.
  uint64_t localBytes = 0;
  // An UnopenedFile, now open, if the server sent its attributes.
  InodeRef inode = {};
};

// How a write is compressed. By default the file's attributes decide.
struct WriteCompression {
  bool canCompress = false;
  // A CompressionType.
  uint8_t compressorType = 0;
  // Tells the server that compressing the plain blocks was tried already.
  bool markCompressFailed = false;
};

}  // namespace tovi::fs
