/*
 * Converts between the protobuf messages that carry file attributes and the plain record that the
 * client uses. Answers come in through GetAttrFromMsg, which goes by the presence of each field,
 * and requests go out through FillSetattrMsg, which goes by the record's mask. Times pass through
 * ToMillis and ToFileTime on the way, so the record holds whole milliseconds, while GetTime builds
 * a wire time straight from microseconds.
 */
#include "fs/client/file_attr.h"

#include <cerrno>

#include "fs/common/clock.h"

namespace tovi::fs {
namespace {

constexpr uint64_t kMillisPerSecond = 1000;
constexpr uint64_t kHusecsPerMilli = 10;
constexpr int64_t kMicrosPerHusec = 100;
constexpr int64_t kMicrosPerSecond = 1'000'000;

// A -1 counts as lacking only if its bit is set, so callers may leave it in fields that they do
// not select.
bool LacksSelectedValue(const TovClntFileAttr& fattr) {
  const auto lacks = [&](BitMask bit, int value) {
    return (fattr.mask & bit) != 0 && value == TovClntFileAttr::kNotGiven;
  };
  return lacks(UserBit, fattr.uid) || lacks(GroupBit, fattr.gid) || lacks(ModeBit, fattr.mode);
}

}  // namespace

// Leaves `fid`, `name` and `volAttr` alone, and sets `valid` even if `attr` carries no field at
// all.
void GetAttrFromMsg(const AttrMsg& attr, TovClntFileAttr* fattr) {
  if (attr.has_type()) fattr->fileType = attr.type();
  if (attr.has_subtype()) fattr->filesubType = attr.subtype();
  if (attr.has_parent()) fattr->parentFid = attr.parent();
  if (attr.has_mode()) fattr->mode = static_cast<int>(attr.mode());
  if (attr.has_uid()) fattr->uid = static_cast<int>(attr.uid());
  if (attr.has_gid()) fattr->gid = static_cast<int>(attr.gid());
  if (attr.has_size()) fattr->fileSize = attr.size();
  if (attr.has_keytype()) fattr->keytype = attr.keytype();
  if (attr.has_cancompress()) fattr->canCompress = attr.cancompress();
  if (attr.has_compressortype()) fattr->compressorType = attr.compressortype();
  if (attr.has_wiresecurityenabled()) fattr->wireSecurityEnabled = attr.wiresecurityenabled();
  if (attr.has_chunksize()) fattr->chunkSize = attr.chunksize();
  if (attr.has_numreplicas()) fattr->replication = attr.numreplicas();
  if (attr.has_nblocks()) fattr->nblocks = attr.nblocks();
  if (attr.has_mtime()) fattr->mtime = ToMillis(attr.mtime());
  if (attr.has_atime()) fattr->atime = ToMillis(attr.atime());
  fattr->valid = true;
}

int FillSetattrMsg(const TovClntFileAttr& fattr, SetattrMsg* sattr) {
  // Checked before the first write, so that EINVAL leaves `sattr` as it was.
  if (LacksSelectedValue(fattr)) return EINVAL;

  const int mask = fattr.mask;
  if (mask & UserBit) sattr->set_uid(fattr.uid);
  if (mask & GroupBit) sattr->set_gid(fattr.gid);
  if (mask & MtimeBit) *sattr->mutable_mtime() = ToFileTime(fattr.mtime);
  if (mask & AtimeBit) *sattr->mutable_atime() = ToFileTime(fattr.atime);
  if (mask & ModeBit) sattr->set_mode(fattr.mode);
  if (mask & CompressBit) sattr->set_cancompress(fattr.canCompress);
  if (mask & ChunkSizeBit) sattr->set_chunksize(fattr.chunkSize);
  // Takes nothing from the record: whatever `fileSize` holds, the length sent is 0.
  if (mask & TruncateBit) sattr->set_size64(0);
  if (mask & CompressorTypeBit) sattr->set_compressortype(fattr.compressorType);
  if (mask & ServerMtimeBit) sattr->set_setservermtime(true);
  if (mask & ServerCtimeBit) sattr->set_setserverctime(true);
  if (mask & WireSecureBit) sattr->set_wiresecurityenabled(fattr.wireSecurityEnabled);
  return 0;
}

// Rounds down: 5 s and 1239 husecs give 5000 + 123 = 5123 ms.
uint64_t ToMillis(const FileTimeMsg& time) {
  return time.sec() * kMillisPerSecond + time.husec() / kHusecsPerMilli;
}

// 5123 ms become 5 s and 123 * 10 = 1230 husecs, so the last digit of an original 1239 does not
// survive the round trip.
FileTimeMsg ToFileTime(uint64_t millis) {
  FileTimeMsg time;
  time.set_sec(millis / kMillisPerSecond);
  time.set_husec(millis % kMillisPerSecond * kHusecsPerMilli);
  return time;
}

// Avoids that loss by not going through milliseconds: 5'123'987 microseconds become 5 s and 1239
// husecs.
FileTimeMsg GetTime() {
  const int64_t micros = NowMicros();
  FileTimeMsg time;
  time.set_sec(micros / kMicrosPerSecond);
  time.set_husec(micros % kMicrosPerSecond / kMicrosPerHusec);
  return time;
}

}  // namespace tovi::fs
