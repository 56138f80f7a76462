/*
 * Opens and creates files as C streams and moves their data. Opening and creating work through a
 * Target, which follows the path into other clusters, and wrap the resulting inode in an
 * InodePlus; from then on the stream takes its client from the inode, so its I/O goes to the
 * cluster where the file was found. Reads and writes are cut into pieces of at most 128 KiB and
 * described page by page for the client. Writes go to buffers, which a read flushes up to its own
 * end, and Flush and Close report the write errors. Close gives the inode away, so it must be the
 * last call on a stream.
 */
#include "fs/libhdfs/inode_plus.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <tuple>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/path.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/libhdfs/api_support.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(LibHdfsApiSupport, FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_SUPPORT_CC);

constexpr uint64_t kPageBytes = uint64_t{1} << kPageShift;

// Works on the inode's FID and not on a path, so there is no lookup, crossing or retry here. The
// client must be that of the inode's cluster.
int Truncate(TovClient& client, const Inode& inode) {
  TovClntFileAttr fattr;
  fattr.mask = TruncateBit;
  return Positive(client.SetAttr(inode.primaryFid(), fattr));
}

// Finds the parent of the path, making any directory that is missing, and creates the file there.
// Returns its inode, also with EEXIST, when it is the inode of what has the name.
int CreateInParent(Target& target, const TovClntFileAttr& fattr, uint64_t* nameSizeInBytes,
                   InodeRef* inode) {
  // One retry for each of the two steps, so an old parent entry found by the first does not use up
  // the chance of the second.
  bool parentRetried = false;
  bool createRetried = false;
  while (true) {
    // Split again on each pass, because a crossing replaces the target's path.
    const PathSplit split = SplitPath(target.path());
    TRACE(Debug, "parent = %s, end = %s", split.parent, split.name);
    // A path without a last name, such as the root, leaves nothing to create.
    if (!split.NamesAnEntry()) return EINVAL;

    FidMsg parentFid;
    // The empty name limits this call to the parent. Directories that are missing on the way get
    // the mode and chunk size meant for the file.
    int err = Positive(target.client().TraverseAndCreateDirs(split.parent, {}, &parentFid,
                                                             {.mask = fattr.mask,
                                                              .mode = fattr.mode,
                                                              .compress = true,
                                                              .chunkSize = fattr.chunkSize,
                                                              .createIntermediate = true,
                                                              .trailpath = target.trail()}));
    // The traversal saw only the parent, so its trail path lacks the file's name. If the parent of
    // "/a/link/f" leads to "/tovi/OTHER/x", passing "f" makes the next pass work on "/x/f" there;
    // without it the last directory would be taken for the file.
    if (target.Crossed(err, split.name)) continue;
    // Missing directories are made by the call, so ENOENT here can come from an outdated FID in
    // the cache. The parent is dropped from it and walked once more.
    if (err == ENOENT && !parentRetried) {
      parentRetried = true;
      target.client().DeletePathFromCache(split.parent);
      continue;
    }
    if (err != 0) {
      TRACE(Err, "Create failed for file %s, parent mkdir error: %s(%lld)", target.path(),
            STRERROR(err), err);
      return err;
    }

    err = Positive(
        target.client().Create(parentFid, split.name, fattr, inode,
                               {.path = target.path(), .nameSizeInBytes = nameSizeInBytes}));
    // The parent's FID came from the step above and may be out of date, so the retry starts again
    // from the traversal and not from Create.
    if (IsStale(err) && !createRetried) {
      createRetried = true;
      target.client().DeletePathFromCache(split.parent);
      continue;
    }
    return err;
  }
}

}  // namespace

TovClient& InodePlus::client() const { return inode_->client(); }

// Counts pages from that of the first byte to that of the last. For offset 8000 and length 1000
// the last byte is 8999, in page 1, so the result is 2. A full piece from offset 100 ends at byte
// 131171, in page 16, and needs 17 entries, which is kMaxPieceIov. The length must be at least 1,
// since 0 at offset 0 would wrap; read and write return before that.
int NumPieceIov(uint64_t startOff, tSize length) {
  return static_cast<int>(((startOff + length - 1) >> kPageShift) - (startOff >> kPageShift) + 1);
}

// `numIov` must be NumPieceIov of the same range: a smaller number leaves bytes undescribed, and a
// larger one adds empty entries.
int fillIov(iovec* iov, int numIov, const uint8_t* buf, uint64_t startOff, tSize length) {
  TRACE(Debug, "libhdfs fillIov: numIov: %lld, startOff: %llu, length: %lld", numIov, startOff,
        length);
  uint64_t offset = startOff;
  size_t done = 0;
  for (int i = 0; i < numIov; ++i) {
    // The first entry stops at the end of its page and the last at the end of the piece. Offset
    // 8000 and length 1000 give 192 bytes, then 808.
    const size_t bytes =
        std::min<size_t>(kPageBytes - offset % kPageBytes, static_cast<size_t>(length) - done);
    // The client only reads from a buffer that is written from.
    iov[i] = {const_cast<uint8_t*>(buf) + done, bytes};
    offset += bytes;
    done += bytes;
  }
  return numIov;
}

tSize InodePlus::read(uint8_t* buf, uint64_t position, tSize length) {
  TRACE(Debug, " -- Enter libhdfs read -- File %s, startOff: %llu, length: %lld", inode_->Name(),
        position, length);
  // Must come before `readTill`, which would wrap for length 0 at position 0.
  if (length == 0) return 0;
  if (!inode_->IsValid()) {
    TRACE(Err, "read failed for file %s, startOff: %llu, length: %lld, error: Invalid inode ",
          inode_->Name(), position, length);
    errno = ESTALE;
    return -1;
  }

  // The last byte of the whole request, inclusive, sent with each piece to tell the client how far
  // the caller means to read. For 300000 bytes from 0 it is 299999, while the pieces are 131072,
  // 131072 and 37856 bytes.
  const uint64_t readTill = position + length - 1;
  // Set before the first piece, so if that one fails the position is where this read began, not
  // where an earlier call ended.
  curPos_ = position;
  uint64_t offset = position;
  tSize done = 0;
  uint64_t localBytes = 0;
  while (done < length) {
    const tSize piece = std::min(length - done, kPieceBytes);
    iovec iov[kMaxPieceIov];
    const int numIov = fillIov(iov, NumPieceIov(offset, piece), buf + done, offset, piece);
    // A stream reads what it has written. Its write errors are for writes, flushes and closes.
    std::ignore = inode_->FlushBuffers(offset + piece, /*wait=*/true);

    ReadOutcome outcome;
    // `sfid_` belongs to the stream and is handed to the client again for later pieces and later
    // reads.
    const int count = client().ReadRPC(*inode_,
                                       {.startOff = offset,
                                        .iov = std::span(iov, numIov),
                                        .intendReadTillOffset = readTill,
                                        .sfid = &sfid_},
                                       &outcome);
    if (count < 0) {
      TRACE(Err, "Read failed for file %s, error: %s(%lld), startOff: %llu, length: %lld",
            inode_->Name(), STRERROR(count), count, offset, length - done);
      errno = Positive(count);
      return -1;
    }
    TRACE(Debug, "libhdfs read: File %s, bytesRead: %d", inode_->Name(), count);
    // Advances by what arrived, not by the piece, so a short read is continued from its end
    // without a gap.
    offset += count;
    done += count;
    curPos_ = offset;
    localBytes += outcome.localBytes;
    // The test for 0 is needed even without `eof`: `done` would not grow and the loop would not
    // end.
    if (outcome.eof || count == 0) break;
  }
  TRACE(Debug, " -- Exit libhdfs read -- File %s, startOff: %llu, length: %llu, bytesRead: %d",
        inode_->Name(), position, length, done);
  // Counted only when the whole call succeeds; a read that fails midway adds nothing to either
  // figure.
  totalBytesRead_ += done;
  localBytesRead_ += localBytes;
  return done;
}

// Hands the data to the client's buffers piece by piece. Success means that the client took the
// bytes; an error in writing them out can still come from Flush or Close.
tSize InodePlus::write(const uint8_t* buf, uint64_t position, tSize length) {
  TRACE(Debug, " -- Enter libhdfs write -- File %s, startOff: %llu, length: %llu", inode_->Name(),
        position, length);
  if (length == 0) return 0;
  if (!inode_->IsValid()) {
    TRACE(Err, "write failed for file %s, startOff: %llu, length: %llu, error: Invalid inode ",
          inode_->Name(), position, length);
    errno = ESTALE;
    return -1;
  }

  uint64_t offset = position;
  tSize done = 0;
  while (done < length) {
    const tSize piece = std::min(length - done, kPieceBytes);
    iovec iov[kMaxPieceIov];
    const int numIov = fillIov(iov, NumPieceIov(offset, piece), buf + done, offset, piece);
    const int count = client().WriteBuffered(*inode_, offset, std::span(iov, numIov));
    if (count < 0) {
      TRACE(Err, "write failed, file %s, error: %s(%lld)", inode_->Name(), STRERROR(count), count);
      errno = Positive(count);
      return -1;
    }
    // Unlike a short read, a short write is not continued but ends the call with EIO.
    if (count != piece) {
      TRACE(Err, "write failed, file %s, toWrite = %lld, wrote = %lld bytes", inode_->Name(), piece,
            count);
      errno = EIO;
      return -1;
    }
    TRACE(Debug, "libhdfs write: File %s, bytesWritten: %d", inode_->Name(), count);
    offset += count;
    done += count;
    // Moves only after a complete piece, so if the first piece fails the position stays as it was
    // before the call.
    curPos_ = offset;
  }
  TRACE(Debug, " -- Exit libhdfs write -- File %s, startOff: %llu, length: %llu, bytesWritten: %d",
        inode_->Name(), position, length, done);
  return done;
}

// Returns the write error that read passes over when it flushes the same buffers.
int InodePlus::Flush() { return Positive(inode_->FlushBuffers(0, /*wait=*/true)); }

int InodePlus::Close() {
  // The client is reached through `inode_`, so it has to be taken before the inode is moved away.
  // Afterwards the stream has no inode, and the other methods would dereference nothing.
  TovClient& owner = client();
  return Positive(owner.Close(std::move(inode_)));
}

std::unique_ptr<InodePlus> create(TovClient* client, const char* name, int mask, int mode,
                                  bool overwrite, short replication, uint64_t blockSize, int* perr,
                                  uint64_t* nameSizeInBytes) {
  TRACE(Debug, " -- Enter libhdfs Create -- %s", name);
  const std::string_view path = name;
  // Without a slash `rfind` returns the largest value, which `substr` would answer with an
  // exception. The minimum turns it into an empty end: "/a/f" traces "/f", and "f" traces "".
  TRACE(Debug, "start = %s, end = %s", path, path.substr(std::min(path.rfind('/'), path.size())));
  TovClntFileAttr fattr;
  fattr.mask = mask;
  fattr.mode = mode;
  fattr.replication = replication;
  fattr.chunkSize = blockSize;
  fattr.canCompress = true;

  Target target(*client, name);
  InodeRef inode;
  int err = CreateInParent(target, fattr, nameSizeInBytes, &inode);
  // After a successful truncation `err` stays EEXIST on purpose, so the caller gets both a stream
  // and the news that the file was there before.
  if (err == EEXIST && inode != nullptr && overwrite && inode->fileType() == FTRegular) {
    // Data that stays behind a writer who meant to replace it would be read as theirs.
    if (const int truncateErr = Truncate(target.client(), *inode)) {
      TRACE(Err, "Create failed for file %s, truncation error: %s(%lld)", name,
            STRERROR(truncateErr), truncateErr);
      std::ignore = target.client().Close(std::move(inode));
      err = truncateErr;
    }
  } else if (err == EEXIST) {
    TRACE(Debug, "Create failed for file %s, it already exists %s", name,
          inode != nullptr && inode->fileType() == FTDirectory ? "as a directory" : "");
    // The name may be held by something whose inode did not come back, so EEXIST alone does not
    // mean that there is an inode to release.
    if (inode != nullptr) std::ignore = target.client().Close(std::move(inode));
  } else if (err != 0) {
    TRACE(Err, "Create failed for file %s, error: %s(%lld)", name, STRERROR(err), err);
    if (inode != nullptr) std::ignore = target.client().Close(std::move(inode));
  } else {
    TRACE(Debug, "<ToviClient::create %s, inode %p", name, inode.get());
  }
  TRACE(Debug, " -- Exit libhdfs Create -- %s", name);

  *perr = err;
  // Decided by the inode and not by `err`, since EEXIST goes with a usable stream after an
  // overwrite. The failing branches above have handed their inode to Close.
  if (inode == nullptr) return nullptr;
  return std::make_unique<InodePlus>(std::move(inode));
}

// Asks for the read or the write check according to `read`, and repeats the open in the next
// cluster while links lead there. There is no retry for an outdated FID here; any other error goes
// to the caller in `*perr`.
std::unique_ptr<InodePlus> open(TovClient* client, bool read, const char* name, int* perr) {
  TRACE(Debug, " -- Enter libhdfs Open -- %s", name);
  Target target(*client, name);
  InodeRef inode;
  int err = 0;
  do {
    err = Positive(target.client().Open(target.path(), &inode,
                                        {.access = read ? READ_ACCESS_CHECK : WRITE_ACCESS_CHECK,
                                         .failIfNotRegular = true,
                                         .trailpath = target.trail()}));
  } while (target.Crossed(err));
  TRACE(Debug, "-- Exit libhdfs Open -- %s, inode %p, err %lld", name, inode.get(), err);

  *perr = err;
  if (err != 0 || inode == nullptr) return nullptr;
  return std::make_unique<InodePlus>(std::move(inode));
}

// Lets a write-only open follow a link to the file, and truncate that.
int TruncateStream(InodePlus& stream) { return Truncate(stream.client(), stream.inode()); }

}  // namespace tovi::fs
