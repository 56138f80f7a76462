// Writing to a file, and closing it.

#include <sys/stat.h>

#include <cerrno>
#include <tuple>

#include "fs/client/cache/fidmap.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/io/write_behind.h"
#include "fs/client/strerror.h"
#include "fs/common/codec/compression_type.h"
#include "fs/common/iov_handler.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

// A changed program must not keep its owner's rights. The write goes on even if this fails.
void ClearSetIdBits(const Inode& inode) {
  constexpr int kSetIdBits = S_ISUID | S_ISGID;
  const int mode = inode.mode();
  if ((mode & kSetIdBits) == 0) return;

  TovClntFileAttr change;
  change.mask = ModeBit | ServerMtimeBit | ServerCtimeBit;
  change.mode = mode & ~kSetIdBits;
  std::ignore = inode.client().SetAttr(inode.primaryFid(), change);
}

WriteCompression CompressionOfFile(const Inode& inode, uint64_t fidOffset) {
  const uint8_t codec = inode.compressorType();
  const bool codecUsable = inode.client().UseMCProc() && codec >= CompressionType::LZF &&
                           codec <= CompressionType::MaxVal;
  return {.canCompress = fidOffset >= ClusterSize && inode.iscompress(),
          .compressorType = codecUsable ? codec : DefaultCompressionType};
}

// Buffers the part of a write that lies in one FID, a cluster at a time.
int WriteExtent(Inode& inode, const Extent& extent, IOVHandler& data, size_t dataOffset,
                const std::optional<WriteCompression>& compression) {
  if (const int err = inode.WriteError()) return err;
  FidMsg fid;
  Fidmap& fidmap = inode.client().fidmap();
  if (const int err = fidmap.GetFidForOffset(inode, extent.fileOffset, /*isUpdate=*/true, &fid)) {
    return err;
  }

  for (uint64_t done = 0; done < extent.length;) {
    const uint64_t fidOffset = extent.fidOffset + done;
    const Extent cluster{extent.fileOffset + done, fidOffset,
                         LengthWithin(ClusterSize, fidOffset, extent.length - done)};
    const WritePiece piece{
        .filelet = fid,
        .extent = cluster,
        .data = data,
        .dataOffset = dataOffset + done,
        .compression = compression ? *compression : CompressionOfFile(inode, fidOffset),
        .continues = cluster.FileEnd() < extent.FileEnd()};
    if (const int err = inode.writeBehind().AddClusterToBuffer(piece)) return err;
    inode.RaiseSize(cluster.FileEnd());
    done += cluster.length;
  }
  return 0;
}

}  // namespace

int TovClient::WriteBuffered(Inode& inode, uint64_t startOff, std::span<const iovec> iov,
                             const std::optional<WriteCompression>& compression) {
  TRACE(Debug, " -- Enter WriteBuffered -- %s", inode.Name());
  IOVHandler data(iov);
  const size_t length = data.TotalLen();
  if (!IsValidRange(startOff, length)) return -EINVAL;
  ClearSetIdBits(inode);

  for (size_t done = 0; done < length;) {
    const Extent extent = FirstExtent(inode.chunkSize(), startOff + done, length - done);
    if (const int err = WriteExtent(inode, extent, data, done, compression)) {
      std::ignore = inode.FlushBuffers(0, /*wait=*/true);
      return AsNegative(err);
    }
    done += extent.length;
  }
  TRACE(Debug, " -- Exit WriteBuffered -- %s", inode.Name());
  return static_cast<int>(length);
}

int TovClient::FlushBuffersNoWait(Inode& inode) { return inode.FlushBuffers(0, /*wait=*/false); }

int TovClient::Close(InodeRef inode) {
  Inode* file = inode.release();
  // Its own table, should the caller have mixed up two clients.
  return file != nullptr ? file->client().itab().Close(file) : 0;
}

}  // namespace tovi::fs
