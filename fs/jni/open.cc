// The natives of ToviClient that open files, and the InodeAttributes objects that they return.

#include <cstdio>
#include <string>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/java_classes.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/user_info.h"
#include "fs/proto/common.pb.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

constinit CachedMethod inodeAttrConstructor("<init>", "(IIIJJZJ)V");

struct InodeAttrFields {
  CachedField cid{"cid", "I"};
  CachedField cinum{"cinum", "I"};
  CachedField uniq{"uniq", "I"};
  CachedField filesize{"filesize", "J"};
  CachedField chunksize{"chunksize", "J"};
  CachedField compress{"compress", "Z"};
  CachedField filePtr{"filePtr", "J"};

  RoleClass objects{inodeAttributesClass};

  bool Found(JNIEnv* env, jobject iattr) {
    return objects.Admits(env, iattr, cid, cinum, uniq, filesize, chunksize, compress, filePtr);
  }
};
constinit InodeAttrFields inodeAttrFields;

// Gives back the reference of an inode that no Java object came to hold.
void Drop(InodeRef inode) {
  TovClient& client = inode->client();
  (void)client.Close(std::move(inode));
}

std::vector<uint64_t> Addresses(JNIEnv* env, jlongArray ips) {
  const auto values = ReadLongArray(env, ips).value_or(std::vector<jlong>{});
  return {values.begin(), values.end()};
}

}  // namespace

jobject CreateInodeAttr(JNIEnv* env, InodeRef inode) {
  if (!inode) return nullptr;
  TRACE(Debug, " -- Enter createInodeAttr -- file: %s", inode->Name());
  jmethodID constructor = inodeAttrConstructor.Get(env, inodeAttributesClass.get());
  if (constructor == nullptr) {
    TRACE(Err, "Could not find InodeAttribute constructor");
    std::fputs("Could not find InodeAttribute constructor", stderr);
    Drop(std::move(inode));
    return nullptr;
  }
  const FidMsg& fid = inode->primaryFid();
  TRACE(Debug, "createInodeAttr: file: %s, fileSize: %llu, chunkSize: %llu, fid: %llu.%llu.%llu",
        inode->Name(), inode->fileSize(), inode->chunkSize(), fid);
  jobject object = env->NewObject(
      inodeAttributesClass.get(), constructor, static_cast<jint>(fid.cid()),
      static_cast<jint>(fid.cinum()), static_cast<jint>(fid.uniq()),
      static_cast<jlong>(inode->fileSize()), static_cast<jlong>(inode->chunkSize()),
      static_cast<jboolean>(inode->iscompress()), reinterpret_cast<jlong>(inode.get()));
  TRACE(Debug, " -- Exit createInodeAttr -- file: %s", inode->Name());
  if (object == nullptr) {
    Drop(std::move(inode));
    return nullptr;
  }
  inode.release();
  return object;
}

bool CanFillInodeAttr(JNIEnv* env, jobject iattr) { return inodeAttrFields.Found(env, iattr); }

uint64_t FillInodeAttr(JNIEnv* env, jobject iattr, const Inode& inode) {
  InodeAttrFields& f = inodeAttrFields;
  const FidMsg& fid = inode.primaryFid();
  const uint64_t size = inode.fileSize();
  TRACE(Debug,
        "GetInodeAttrFieldIDs: File %s, Fid: %llu.%llu.%llu, fileSize: %llu, chunkSize: %llu",
        inode.Name(), fid, size, inode.chunkSize());
  env->SetIntField(iattr, f.cid.id(), jint(fid.cid()));
  env->SetIntField(iattr, f.cinum.id(), jint(fid.cinum()));
  env->SetIntField(iattr, f.uniq.id(), jint(fid.uniq()));
  env->SetLongField(iattr, f.filesize.id(), jlong(size));
  env->SetLongField(iattr, f.chunksize.id(), jlong(inode.chunkSize()));
  env->SetBooleanField(iattr, f.compress.id(), inode.iscompress());
  env->SetLongField(iattr, f.filePtr.id(), reinterpret_cast<jlong>(&inode));
  return size;
}

}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jobject JNICALL Java_com_tovi_fs_jni_ToviClient_open(JNIEnv* env, jobject, jlong clntPtr,
                                                               jstring jpath, jint read_write,
                                                               jobject errorValue,
                                                               jobject userInfo) {
  return Barrier<jobject>(nullptr, [&]() -> jobject {
    const ErrorValue error(env, errorValue);
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "Open failed, could not get path name ");
      error.Fill(EINVAL);
      return nullptr;
    }
    if (path.view().empty()) {
      TRACE(Err, "Open failed, invalid path, path name length of 0");
      error.Fill(EINVAL);
      return nullptr;
    }
    TRACE(Debug, " -- Enter JNI Open -- %s", path.view());
    TovClient* client = ClientOf(clntPtr);
    InodeRef inode;
    std::string trailPath;
    int err = SetThreadUser(env, client, userInfo);
    if (err == 0) {
      err = client->Open(path.view(), &inode,
                         {.access = read_write ? WRITE_ACCESS_CHECK : READ_ACCESS_CHECK,
                          .failIfNotRegular = true,
                          .trailpath = &trailPath});
    }
    TRACE(Debug, "-- Exit JNI Open -- %s, inode %p, err %lld", path.view(), inode.get(), err);
    if (err != 0) error.Fill(Positive(err), trailPath);
    return CreateInodeAttr(env, std::move(inode));
  });
}

JNIEXPORT jobject JNICALL Java_com_tovi_fs_jni_ToviClient_openFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring filename, jlongArray ipsArr,
    jobject errorValue, jobject userInfo) {
  return Barrier<jobject>(nullptr, [&]() -> jobject {
    const ErrorValue error(env, errorValue);
    const JavaString pfidText(env, pfidname);
    if (!pfidText.ok() || clntPtr == 0) {
      TRACE(Err, "openFid failed, could not extract parent fid");
      error.Fill(EINVAL);
      return nullptr;
    }
    const JavaString file(env, filename);
    if (!file.ok()) {
      TRACE(Err, "openFid failed, could not extract filename");
      error.Fill(EINVAL);
      return nullptr;
    }
    if (pfidText.view().empty() || file.view().empty()) {
      if (pfidText.view().empty()) {
        TRACE(Err, "openFid failed, invalid fid, FID name length of 0");
      } else {
        TRACE(Err, "openFid failed, invalid file, file name length of 0");
      }
      error.Fill(EINVAL);
      return nullptr;
    }
    const std::vector<uint64_t> ips = Addresses(env, ipsArr);
    TRACE(Debug, " -- Enter JNI openFid -- parent fid = %s, file = %s, numIPs = %lld",
          pfidText.view(), file.view(), ips.size());
    TovClient* client = ClientOf(clntPtr);
    FidMsg pfid;
    InodeRef inode;
    int err = SetThreadUser(env, client, userInfo);
    if (err == 0) err = CreateFidFromStr(pfidText.view(), &pfid);
    if (err == 0) err = client->OpenFid(pfid, file.view(), ips, &inode);
    TRACE(Debug, "-- Exit JNI openFid -- parent fid %s, file %s, numIPs %lld, inode %p, err %lld",
          pfidText.view(), file.view(), ips.size(), inode.get(), err);
    if (err != 0) error.Fill(Positive(err));
    return CreateInodeAttr(env, std::move(inode));
  });
}

JNIEXPORT jobject JNICALL Java_com_tovi_fs_jni_ToviClient_openFidWithParams(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jlongArray ipsArr, jlong chunkSize,
    jlong fileSize, jobject errorValue, jobject userInfo) {
  return Barrier<jobject>(nullptr, [&]() -> jobject {
    const ErrorValue error(env, errorValue);
    const JavaString fidText(env, fidname);
    if (!fidText.ok() || clntPtr == 0) {
      TRACE(Err, "openFidWithParams failed, could not extract fid");
      error.Fill(EINVAL);
      return nullptr;
    }
    if (fidText.view().empty() || chunkSize < 0 || fileSize < 0) {
      TRACE(Err, "openFidWithParams failed, invalid fid, FID name length of 0");
      error.Fill(EINVAL);
      return nullptr;
    }
    TRACE(Debug, " -- Enter JNI openFidWithParams -- fid = %s", fidText.view());
    TovClient* client = ClientOf(clntPtr);
    FidMsg fid;
    InodeRef inode;
    int err = SetThreadUser(env, client, userInfo);
    if (err == 0) err = CreateFidFromStr(fidText.view(), &fid);
    if (err == 0) {
      inode = client->OpenFidWithParams(fid, Addresses(env, ipsArr), uint64_t(chunkSize),
                                        uint64_t(fileSize));
      if (!inode) err = ENOMEM;
    }
    TRACE(Debug, "-- Exit JNI openFidWithParams -- %s, inode %p, err %lld", fidText.view(),
          inode.get(), err);
    if (err != 0) error.Fill(Positive(err));
    return CreateInodeAttr(env, std::move(inode));
  });
}

JNIEXPORT jlong JNICALL Java_com_tovi_fs_jni_ToviClient_getAttrs(JNIEnv* env, jclass, jlong,
                                                                 jlong filePtr, jobject inoAttr) {
  return Barrier<jlong>(-1, [&]() -> jlong {
    if (filePtr == 0) {
      TRACE(Debug, " -- Enter JNI inode getAttrs -- (null) ");
      TRACE(Err, "getAttrs: null inode");
      return -1;
    }
    const Inode& inode = *InodeOf(filePtr);
    TRACE(Debug, " -- Enter JNI inode getAttrs -- %s ", inode.Name());
    if (inoAttr == nullptr) {
      TRACE(Err, "getAttrs: null attr for file %s", inode.Name());
      return -1;
    }
    if (!CanFillInodeAttr(env, inoAttr)) {
      TRACE(Err, "getAttrs: attr for file %s is not an InodeAttributes", inode.Name());
      return -1;
    }
    const uint64_t size = FillInodeAttr(env, inoAttr, inode);
    TRACE(Debug, " -- Exit JNI inode getAttrs -- %s fileSize = %llu", inode.Name(), size);
    return static_cast<jlong>(size);
  });
}
