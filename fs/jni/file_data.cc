// The natives of ToviClient that move file data in pages. Pages that continue each other in the
// file go to the file client together, and their buffers are used in place.

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/io/file_layout.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/java_classes.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/pages.h"
#include "fs/jni/user_info.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

// The most pages that one request of the file client carries.
constexpr size_t kMaxReadGroup = 64;
constexpr size_t kMaxWriteGroup = 16;
// What readRPC returns for a file that cannot be read.
constexpr jint kReadFailed = INT_MAX;

bool UsableForData(const Inode* inode) {
  return inode != nullptr && inode->IsValid() && inode->fileType() == FTRegular;
}

// The pages from `first` on that one request may carry: each starts where the one before ended.
// A null page ends the group.
size_t ReadGroupEnd(const std::vector<std::optional<PageSlice>>& pages, size_t first) {
  size_t end = first + 1;
  while (end < pages.size() && end - first < kMaxReadGroup && pages[end] &&
         pages[end]->fileOffset == pages[end - 1]->FileEnd()) {
    ++end;
  }
  return end;
}

// For writes the pages must also be whole between the first and the last.
size_t WriteGroupEnd(const std::vector<std::optional<PageSlice>>& pages, size_t first) {
  size_t end = first + 1;
  while (end < pages.size() && end - first < kMaxWriteGroup && pages[end] &&
         pages[end]->pageId == pages[end - 1]->pageId + 1 && pages[end]->validStart == 0 &&
         pages[end - 1]->validStart + pages[end - 1]->iov.iov_len == BlockSize) {
    ++end;
  }
  return end;
}

std::vector<iovec> Scatter(const std::vector<std::optional<PageSlice>>& pages, size_t first,
                           size_t end) {
  std::vector<iovec> iov;
  iov.reserve(end - first);
  for (size_t i = first; i < end; ++i) iov.push_back(pages[i]->iov);
  return iov;
}

uint64_t Length(std::span<const iovec> iov) {
  uint64_t length = 0;
  for (const iovec& piece : iov) length += piece.iov_len;
  return length;
}

// The pages of one readRPC, read a group of contiguous pages to a request, until the end of the
// pages or of the file. Without an inode the file is read by its FID, and the first answer that
// carries its attributes opens it for the groups that follow and for Java.
struct GroupedRead {
  TovClient& client;
  Inode* inode;
  const FidMsg& pfid;
  std::optional<std::string_view> name = {};
  uint64_t intendReadTillOffset = 0;
  SecondaryFid* sfid = nullptr;

  InodeRef opened = {};
  uint64_t total = 0;
  bool eof = false;
  int err = 0;

  // False, with `err`, when a request failed; what the read opened is closed again.
  bool Run(const std::vector<std::optional<PageSlice>>& pages) {
    for (size_t first = 0; first < pages.size() && pages[first];) {
      const size_t end = ReadGroupEnd(pages, first);
      const std::vector<iovec> iov = Scatter(pages, first, end);
      const uint64_t start = pages[first]->fileOffset;
      const uint64_t length = Length(iov);
      const int result = ReadOne(start, length, iov);
      TRACE(Debug, "1:RPC: off %lld, pages %lld, err %lld, eof %lld", start, end - first, result,
            eof);
      if (result < 0) {
        err = result;
        if (opened) (void)client.Close(std::move(opened));
        return false;
      }
      total += static_cast<uint64_t>(result);
      if (eof || static_cast<uint64_t>(result) < length) {
        eof = true;
        break;
      }
      first = end;
    }
    return true;
  }

  // One group: its bytes, or a negative error.
  int ReadOne(uint64_t start, uint64_t length, std::span<const iovec> iov) {
    Inode* current = inode != nullptr ? inode : opened.get();
    // A read sees every write before it. A write that failed is the writer's to report, by
    // writeRPC, flushJniBuffers and closeFile: the read goes on with what the servers hold.
    if (current != nullptr && length > 0) (void)current->FlushBuffers(start + length - 1, true);
    const FileRead read{
        .startOff = start, .iov = iov, .intendReadTillOffset = intendReadTillOffset, .sfid = sfid};
    ReadOutcome outcome;
    int result;
    if (current != nullptr) {
      result = client.ReadRPC(*current, read, &outcome);
    } else {
      result = client.ReadRPC(UnopenedFile{.fid = pfid, .name = name}, read, &outcome);
      opened = std::move(outcome.inode);
    }
    eof = outcome.eof;
    return result;
  }
};

struct SecondaryFidFields {
  CachedField cid{"cid", "I"};
  CachedField cinum{"cinum", "I"};
  CachedField uniq{"uniq", "I"};
  CachedField offset{"offset", "J"};

  RoleClass objects{secondaryFidClass};

  bool Found(JNIEnv* env, jobject object) {
    return objects.Admits(env, object, cid, cinum, uniq, offset);
  }
};
constinit SecondaryFidFields sfidFields;

SecondaryFid ReadSecondaryFid(JNIEnv* env, jobject object) {
  SecondaryFidFields& f = sfidFields;
  return {
      .chunkIdx = static_cast<uint64_t>(env->GetLongField(object, f.offset.id())),
      .cid = static_cast<uint32_t>(env->GetIntField(object, f.cid.id())),
      .cinum = static_cast<uint32_t>(env->GetIntField(object, f.cinum.id())),
      .uniq = static_cast<uint32_t>(env->GetIntField(object, f.uniq.id())),
  };
}

void WriteSecondaryFid(JNIEnv* env, jobject object, const SecondaryFid& sfid) {
  SecondaryFidFields& f = sfidFields;
  env->SetLongField(object, f.offset.id(), static_cast<jlong>(sfid.chunkIdx));
  env->SetIntField(object, f.cid.id(), static_cast<jint>(sfid.cid));
  env->SetIntField(object, f.cinum.id(), static_cast<jint>(sfid.cinum));
  env->SetIntField(object, f.uniq.id(), static_cast<jint>(sfid.uniq));
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_readRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray pageArray,
    jlong intendReadTillOffset, jobject sFid, jstring pFidStr, jlongArray ipsArr, jstring jfile,
    jobject errorValue, jobject iattr) {
  return Barrier<jint>(kReadFailed, [&]() -> jint {
    Inode* inode = InodeOf(filePtr);
    // For the trace, which evaluates it only when it records.
    const auto name = [inode] { return inode != nullptr ? inode->Name() : "for openFid2"; };
    TRACE(Debug, " -- Enter JNI readRPC -- %s ", name());
    if (clntPtr == 0 || (inode != nullptr && !UsableForData(inode))) {
      TRACE(Debug, " -- Exit JNI readRPC -- %s, Invalid inode", name());
      return kReadFailed;
    }
    if (pageArray == nullptr || env->GetArrayLength(pageArray) <= 0) {
      TRACE(Debug, " -- Exit JNI readRPC -- %s numPages <= 0", name());
      return 0;
    }
    if (LocalRef first(env, env->GetObjectArrayElement(pageArray, 0)); !first) {
      TRACE(Debug, " -- Exit JNI readRPC -- %s NULL page", name());
      return 0;
    }
    std::vector<std::optional<PageSlice>> pages;
    PoolPages pool(env);
    if (!ReadPages(env, pageArray, PageUse::kWrittenInto, &pages, &pool)) {
      // Pages that cannot take the bytes, read-only ones among them, are refused before any is
      // written.
      TRACE(Debug, " -- Exit JNI readRPC -- %s, unusable pages", name());
      ErrorValue(env, errorValue).SetError(EINVAL);
      return kReadFailed;
    }
    TovClient& client = *ClientOf(clntPtr);

    FidMsg pfid;
    const JavaString pfidText(env, pFidStr);
    if (pfidText.ok() && CreateFidFromStr(pfidText.view(), &pfid) != 0) {
      TRACE(Debug, " -- Exit JNI readRPC -- Invalid pfid %s", pfidText.view());
      return 0;
    }
    if (pfid.cid() != 0) {
      if (auto ips = ReadLongArray(env, ipsArr)) {
        client.AddIpsToCache(pfid.cid(), std::vector<uint64_t>(ips->begin(), ips->end()));
      }
    }
    const JavaString file(env, jfile);
    const bool haveSfid = sFid != nullptr && sfidFields.Found(env, sFid);
    if ((sFid != nullptr && !haveSfid) || (iattr != nullptr && !CanFillInodeAttr(env, iattr))) {
      TRACE(Debug, " -- Exit JNI readRPC -- %s, unusable argument object", name());
      return kReadFailed;
    }
    SecondaryFid sfid = haveSfid ? ReadSecondaryFid(env, sFid) : SecondaryFid{};

    GroupedRead read{.client = client,
                     .inode = inode,
                     .pfid = pfid,
                     .intendReadTillOffset = static_cast<uint64_t>(intendReadTillOffset),
                     .sfid = &sfid};
    if (file.ok()) read.name = file.view();
    const bool done = read.Run(pages);
    // Whatever the outcome, no page may be left where a held request can still write.
    MoveOffWithheldPages(env, pool, pages);
    if (!done) {
      TRACE(Debug, " -- Exit JNI readRPC -- %s err = %lld", name(), read.err);
      return kReadFailed;
    }

    if (haveSfid) WriteSecondaryFid(env, sFid, sfid);
    Inode* used = inode != nullptr ? inode : read.opened.release();
    ErrorValue(env, errorValue).SetFilePtr(reinterpret_cast<jlong>(used));
    if (iattr != nullptr && used != nullptr) FillInodeAttr(env, iattr, *used);
    TRACE(Debug, " -- Exit JNI readRPC -- %s ", name());
    const auto count = static_cast<jint>(std::min<uint64_t>(read.total, INT_MAX - 1));
    return read.eof ? ~count : count;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_writeRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray pageArray, jlong flushToPos,
    jboolean flushToServer, jobject userInfo) {
  return Barrier<jint>(-ENOMEM, [&]() -> jint {
    Inode* inode = InodeOf(filePtr);
    if (clntPtr == 0 || !UsableForData(inode)) {
      TRACE(Debug, "JNI writeRPC, Invalid inode: %llu.%llu.%llu",
            inode ? inode->primaryFid() : FidMsg());
      return -EINVAL;
    }
    TRACE(Debug, " -- Enter JNI writeRPC -- %s", inode->Name());
    TovClient& client = *ClientOf(clntPtr);
    if (int err = SetThreadUser(env, &client, userInfo)) return err;
    std::vector<std::optional<PageSlice>> pages;
    if (!ReadPages(env, pageArray, PageUse::kReadFrom, &pages)) return -EINVAL;
    for (const auto& page : pages) {
      if (!page) return -EINVAL;
    }
    for (size_t first = 0; first < pages.size();) {
      const size_t end = WriteGroupEnd(pages, first);
      const std::vector<iovec> iov = Scatter(pages, first, end);
      const int written = client.WriteBuffered(*inode, pages[first]->fileOffset, iov);
      if (written < 0) {
        TRACE(Debug, " -- Exit JNI writeRPC -- %s", inode->Name());
        return written;
      }
      first = end;
    }
    TRACE(Debug, " -- Exit JNI writeRPC -- %s", inode->Name());
    if (flushToServer) {
      if (int err = inode->FlushBuffers(static_cast<uint64_t>(flushToPos), true)) return err;
    }
    return inode->WriteError();
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_flushJniBuffers(JNIEnv*, jclass, jlong,
                                                                       jlong filePtr,
                                                                       jlong flushToPos) {
  if (filePtr == 0) return -EINVAL;
  return Barrier<jint>(-ENOMEM, [&]() -> jint {
    Inode& inode = *InodeOf(filePtr);
    TRACE(Debug, " -- Enter JNI flushJniBuffers -- %s", inode.Name());
    const int err = inode.FlushBuffers(static_cast<uint64_t>(flushToPos), true);
    TRACE(Debug, " -- Exit JNI flushJniBuffers -- ");
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_adviseFile(JNIEnv*, jclass, jlong clntPtr,
                                                                  jlong filePtr, jint type,
                                                                  jlong offset, jlong count) {
  if (type != 0) return 0;
  if (clntPtr == 0 || filePtr == 0 || offset < 0 || count < 0) return -EINVAL;
  return Barrier<jint>(-ENOMEM, [&]() -> jint {
    const Inode& inode = *InodeOf(filePtr);
    TRACE(Debug, " -- Enter JNI advise DONTNEED-- %s", inode.Name());
    const int result = ClientOf(clntPtr)->AdviseFile(inode, ADVISE_FILE_DONTNEED, uint64_t(offset),
                                                     uint64_t(count));
    TRACE(Debug, " -- Exit JNI advise DONTNEED-- ");
    return result;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_closeFile(JNIEnv*, jclass, jlong clntPtr,
                                                                 jlong filePtr) {
  if (clntPtr == 0 || filePtr == 0) return -EINVAL;
  return Barrier<jint>(-ENOMEM, [&]() -> jint {
    InodeRef inode(InodeOf(filePtr));
    const std::string name = inode->Name();
    TRACE(Debug, " -- Enter JNI closeFile -- %s", name);
    const int result = ClientOf(clntPtr)->Close(std::move(inode));
    TRACE(Debug, " -- Exit JNI closeFile -- %s", name);
    DumpTrace();
    return result;
  });
}
