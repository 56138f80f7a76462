// The C entries for streams.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/common/trace/trace.h"
#include "fs/libhdfs/api_support.h"
#include "fs/libhdfs/entry_checks.h"
#include "fs/libhdfs/inode_plus.h"
#include "fs/libhdfs/settings.h"
#include "hdfs.h"

using namespace tovi::fs;

namespace {

TRACE_SOURCE(LibHdfsApi, FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_CC);

// 65536 bytes. The refusal text in hdfsOpenFile2 spells the number out, so the two change
// together.
constexpr tSize kBlockSizeUnit = 64 << 10;

InodePlus* StateOf(hdfsFile file) { return static_cast<InodePlus*>(file->file); }

// The checks of every entry that takes a stream.
bool StreamGiven(hdfsFS fs, hdfsFile file) {
  if (fs == nullptr) REFUSE("NULL fs", false);
  if (file == nullptr || file->file == nullptr) REFUSE("Invalid file object", false);
  return true;
}

// The checks that reads and writes share, with the stream of the kind that they need.
bool TransferAllowed(hdfsFS fs, hdfsFile file, hdfsStreamType type, const void* buffer,
                     tSize length) {
  // StreamGiven comes first, since the next line reads file->type. A length of 0 passes all the
  // checks.
  if (!StreamGiven(fs, file)) return false;
  if (file->type != type) {
    if (type == INPUT_STREAM)
      REFUSE("For a read operation, file->type should be INPUT_STREAM", false);
    REFUSE("For a write operation, file->type should be OUTPUT_STREAM", false);
  }
  if (buffer == nullptr) REFUSE("NULL buffer", false);
  if (length < 0) REFUSE("length cannot be negative", false);
  return true;
}

// Returns null with errno set on failure. The caller's blocksize wins over the configured chunk
// size: with 262144 configured, a blocksize of 131072 gives 131072 and 0 gives 262144. With
// neither, the mask stays 0 and names no chunk size.
std::unique_ptr<InodePlus> OpenForWriting(TovClient* client, const std::string& path, int flags,
                                          short replication, tSize blocksize,
                                          tSize* nameSizeInBytes) {
  const bool append = (flags & O_APPEND) != 0;
  int mask = 0;
  uint64_t blockSize = 0;
  if (chunkSizePresentInConf) {
    mask = ChunkSizeBit;
    blockSize = blocksize != 0 ? static_cast<uint64_t>(blocksize) : chunkSize.load();
  } else if (blocksize != 0) {
    mask = ChunkSizeBit;
    blockSize = static_cast<uint64_t>(blocksize);
  }

  int err = 0;
  uint64_t nameSize = 0;
  std::unique_ptr<InodePlus> stream =
      tovi::fs::create(client, path.c_str(), mask, getModeBits(0777), !append, replication,
                       blockSize, &err, nameSizeInBytes != nullptr ? &nameSize : nullptr);
  if (nameSizeInBytes != nullptr) *nameSizeInBytes = Saturated(nameSize);

  if (stream == nullptr && err == EEXIST) {
    // Not a regular file by that name: a link to one may be opened.
    stream = tovi::fs::open(client, false, path.c_str(), &err);
    // The error of the truncation goes into err, so that it is what errno reports below once the
    // stream is dropped. The result of Close is ignored to keep it.
    if (stream != nullptr && !append && (err = TruncateStream(*stream)) != 0) {
      std::ignore = stream->Close();
      stream.reset();
    }
  }
  if (stream == nullptr) {
    errno = err;
    return nullptr;
  }
  // hdfsWrite writes at the stream's position, so an append starts it at the end: in a file of
  // 1000 bytes the first write goes to offset 1000.
  if (append) stream->SetCurPos(stream->inode().fileSize());
  return stream;
}

}  // namespace

extern "C" {

hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int /*bufferSize*/,
                       short replication, tSize blocksize, tSize* nameSizeInBytes) {
  return Guarded(static_cast<hdfsFile>(nullptr), [&]() -> hdfsFile {
    if (fs == nullptr) REFUSE("NULL fs", nullptr);
    if (path == nullptr || *path == '\0') REFUSE("NULL or Invalid path", nullptr);
    // Negative sizes are refused on their own because the remainder test lets some through: -65536
    // % 65536 is 0. Of the rest, 0 and 131072 pass, while 100000 leaves 34464 and is refused.
    if (blocksize < 0) REFUSE("blocksize cannot be negative", nullptr);
    if (blocksize % kBlockSizeUnit != 0) {
      REFUSE("blocksize should be either 0 or a multiple of 65536", nullptr);
    }
    std::string absolute;
    if (const int err = AbsolutePathOf(path, &absolute)) {
      errno = err;
      return nullptr;
    }

    auto* client = static_cast<TovClient*>(fs);
    const bool writes = (flags & O_WRONLY) != 0;
    int err = 0;
    std::unique_ptr<InodePlus> stream =
        writes ? OpenForWriting(client, absolute, flags, replication, blocksize, nameSizeInBytes)
               : tovi::fs::open(client, true, absolute.c_str(), &err);
    if (stream == nullptr) {
      // OpenForWriting has set errno itself, and err is still 0 on that path, so storing it would
      // wipe out the real error.
      if (!writes) errno = err;
      return nullptr;
    }

    // The record is made before the stream is released, so if the allocation throws, the stream
    // still has an owner. After the release the C caller holds both, until hdfsCloseFile takes
    // them back.
    auto file = std::make_unique<hdfsFile_internal>();
    file->type = writes ? OUTPUT_STREAM : INPUT_STREAM;
    file->file = stream.release();
    return file.release();
  });
}

hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                      tSize blocksize) {
  return hdfsOpenFile2(fs, path, flags, bufferSize, replication, blocksize, nullptr);
}

tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length) {
  return Guarded(static_cast<tSize>(-1), [&]() -> tSize {
    if (!TransferAllowed(fs, file, INPUT_STREAM, buffer, length)) return -1;
    InodePlus& stream = *StateOf(file);
    // The position is not advanced here: that is left to the stream's own read, which is why
    // hdfsPread has to save and restore it.
    return stream.read(static_cast<uint8_t*>(buffer), stream.curPos(), length);
  });
}

tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length) {
  return Guarded(static_cast<tSize>(-1), [&]() -> tSize {
    if (!TransferAllowed(fs, file, INPUT_STREAM, buffer, length)) return -1;
    if (position < 0) REFUSE("position cannot be negative", -1);
    InodePlus& stream = *StateOf(file);
    // The position is put back whether the read succeeds or returns an error: at 10, a read of 100
    // bytes from 500 leaves it at 10.
    const uint64_t saved = stream.curPos();
    const tSize result = stream.read(static_cast<uint8_t*>(buffer), position, length);
    stream.SetCurPos(saved);
    return result;
  });
}

tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length) {
  return Guarded(static_cast<tSize>(-1), [&]() -> tSize {
    if (!TransferAllowed(fs, file, OUTPUT_STREAM, buffer, length)) return -1;
    InodePlus& stream = *StateOf(file);
    return stream.write(static_cast<const uint8_t*>(buffer), stream.curPos(), length);
  });
}

tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer, tSize length) {
  return Guarded(static_cast<tSize>(-1), [&]() -> tSize {
    if (!TransferAllowed(fs, file, OUTPUT_STREAM, buffer, length)) return -1;
    if (position < 0) REFUSE("position cannot be negative", -1);
    InodePlus& stream = *StateOf(file);
    const uint64_t saved = stream.curPos();
    const tSize result = stream.write(static_cast<const uint8_t*>(buffer), position, length);
    stream.SetCurPos(saved);
    return result;
  });
}

int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos) {
  return Guarded(-1, [&]() -> int {
    if (!StreamGiven(fs, file)) return -1;
    if (desiredPos < 0) REFUSE("desiredPos cannot be negative", -1);
    // The position is not compared with the file size; one past the end is kept, and hdfsAvailable
    // then answers 0.
    StateOf(file)->SetCurPos(desiredPos);
    return 0;
  });
}

tOffset hdfsTell(hdfsFS fs, hdfsFile file) {
  return Guarded(static_cast<tOffset>(-1), [&]() -> tOffset {
    if (!StreamGiven(fs, file)) return -1;
    return static_cast<tOffset>(StateOf(file)->curPos());
  });
}

int hdfsAvailable(hdfsFS fs, hdfsFile file) {
  return Guarded(-1, [&]() -> int {
    if (!StreamGiven(fs, file)) return -1;
    const InodePlus& stream = *StateOf(file);
    const uint64_t size = stream.inode().fileSize();
    // Both values are unsigned, so without the comparison a position of 150 in a file of 100 bytes
    // would wrap to a huge number. A remainder too large for int, such as 5 GiB, is cut to INT_MAX
    // on return.
    const uint64_t left = size > stream.curPos() ? size - stream.curPos() : 0;
    return static_cast<int>(std::min<uint64_t>(left, INT_MAX));
  });
}

int hdfsFlush(hdfsFS fs, hdfsFile file) {
  return Guarded(-1, [&]() -> int {
    if (!StreamGiven(fs, file)) return -1;
    if (file->type != OUTPUT_STREAM) {
      REFUSE("For a flush operation, file->type should be OUTPUT_STREAM", -1);
    }
    if (const int err = StateOf(file)->Flush()) return Failed(err);
    return 0;
  });
}

int hdfsCloseFile(hdfsFS fs, hdfsFile file) {
  return Guarded(-1, [&]() -> int {
    if (!StreamGiven(fs, file)) return -1;
    // Both objects get owners before Close runs, so they are freed even when it fails. The handle
    // is therefore dead after this point whatever the result, and a failed close cannot be tried
    // again.
    const std::unique_ptr<hdfsFile_internal> record(file);
    const std::unique_ptr<InodePlus> stream(StateOf(file));
    file->file = nullptr;
    if (const int err = stream->Close()) return Failed(err);
    return 0;
  });
}

int hdfsFileGetReadStatistics(hdfsFile file, hdfsReadStatistics** stats) {
  return Guarded(-1, [&]() -> int {
    if (file == nullptr || file->file == nullptr) REFUSE("Invalid file object", -1);
    if (stats == nullptr) REFUSE("NULL stats", -1);
    // Zeroed memory, so that any field not filled below reads as 0, and from calloc because
    // hdfsFileFreeReadStatistics releases it with std::free. *stats is written only on success.
    auto* record = static_cast<hdfsReadStatistics*>(std::calloc(1, sizeof(hdfsReadStatistics)));
    if (record == nullptr) return Failed(ENOMEM);
    record->totalBytesRead = StateOf(file)->totalBytesRead();
    record->totalLocalBytesRead = StateOf(file)->localBytesRead();
    *stats = record;
    return 0;
  });
}

int64_t hdfsReadStatisticsGetRemoteBytesRead(const hdfsReadStatistics* stats) {
  // A total of 1000 bytes with 300 read locally gives 700. stats has to point to a record, as it
  // is read at once.
  return static_cast<int64_t>(stats->totalBytesRead - stats->totalLocalBytesRead);
}

void hdfsFileFreeReadStatistics(hdfsReadStatistics* stats) {
  if (RefusedInForkedChild()) return;
  std::free(stats);
}

}  // extern "C"
