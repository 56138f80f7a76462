// The natives of ToviClient that work below a directory given by its FID, with no path walk and
// no path cache, and the one that finds the path of a FID.

#include <optional>
#include <string>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/path.h"
#include "fs/client/strerror.h"
#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/user_info.h"
#include "fs/proto/common.pb.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

// Four JNI natives that make, remove or name objects relative to a FID. The first three turn the
// parent's text and the user into a FidMsg through ParentOf, then pass that FID on to the client;
// createFid and mkdirsFid first walk it down a relative path with MakeDirectories. A single err
// value carries the outcome: once it is set the later client steps are skipped, and it reaches
// Java through the errorValue object. getPathFromFid takes the FID as three numbers instead, and
// lets PathOwnerOf decide whether to ask for the path of the object or of its parent.
TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

// A parent's cid with every bit set stands for the object's own container.
constexpr uint32_t kOwnContainer = UINT32_MAX;

// The start of the natives that take a parent FID text and a name: the parent, or the error.
int ParentOf(JNIEnv* env, TovClient* client, jobject userInfo, const JavaString& pfidText,
             FidMsg* parent) {
  // Callers dereference client only while err is 0, so the null check here is what guards their
  // later calls as well.
  if (!pfidText.ok() || pfidText.view().empty() || client == nullptr) return EINVAL;
  // The user is set before a native makes its first file request, since the requests that follow
  // on this thread are made for that user.
  if (int err = SetThreadUser(env, client, userInfo)) return Positive(err);
  return CreateFidFromStr(pfidText.view(), parent);
}

// Makes each directory of `names` in turn, from `fid` on, which ends at the last one. One that
// exists is used as it is; a name ending in "/" ends the walk there.
int MakeDirectories(TovClient& client, std::string_view names, const MkdirOptions& options,
                    FidMsg* fid) {
  // With no components the loop does not run and fid stays the parent, so a file with a bare name
  // is created directly below it.
  for (std::string_view name : GetPathComponents(names)) {
    FidMsg child;
    // The child is received in a separate message and copied to fid only on success. After a
    // failure fid therefore still names the last directory reached, and the directories made so
    // far are left in place.
    const int err = Positive(client.MkdirIfMissing(*fid, name, &child, options));
    if (err != 0) return err;
    *fid = child;
  }
  return 0;
}

// Whose mount path stands for an object: its own, or that of the file or table it is part of.
enum class PathOwner { Own, Parent, None };

// Chooses by file type first, then by subtype for regular files and key-value stores. A type or
// subtype not listed gives None, which getPathFromFid reports as unsupported, so a new type needs
// a case here before its path can be found.
PathOwner PathOwnerOf(const TovClntFileAttr& fattr) {
  switch (fattr.fileType) {
    case FTDirectory:
    case FTFidmap:
    case FTDevice:
    case FTOverflow:
      return PathOwner::Own;
    case FTFilelet:
      return PathOwner::Parent;
    case FTRegular:
      if (fattr.filesubType == FSTInval) return PathOwner::Own;
      if (fattr.filesubType == FSTRegBucket || fattr.filesubType == FSTRegSpill ||
          fattr.filesubType == FSTRegSortedBucket) {
        return PathOwner::Parent;
      }
      return PathOwner::None;
    case FTKvstore:
      if (fattr.filesubType == FSTKvTable) return PathOwner::Own;
      // The test takes in both ends and all subtypes numbered between them, so it depends on the
      // order of the enum's values: a subtype inserted in that range becomes Parent without a
      // change here.
      if (fattr.filesubType >= FSTKvTabletMap && fattr.filesubType <= FSTKvSpillMap) {
        return PathOwner::Parent;
      }
      return PathOwner::None;
    default:
      return PathOwner::None;
  }
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

// Creates a file below the parent, with the missing directories on the way to it. For a filename
// of "a/b/f" it makes a, then b inside a, and then creates f in b. The result is the inode pointer
// as a number, or 0 with the error set in errorValue.
JNIEXPORT jlong JNICALL Java_com_tovi_fs_jni_ToviClient_createFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring filename, jint mask, jint mode,
    jlong chunkSize, jobject errorValue, jobject userInfo) {
  return Barrier<jlong>(0, [&]() -> jlong {
    const ErrorValue error(env, errorValue);
    const JavaString pfidText(env, pfidname);
    const JavaString file(env, filename);
    // This chain only picks the trace message. The refusal itself comes from ParentOf for the
    // parent text and from the EINVAL check further down for the filename.
    if (!pfidText.ok()) {
      TRACE(Err, "createFid failed, could not extract parent fid");
    } else if (!file.ok()) {
      TRACE(Err, "createFid failed, could not extract filename");
    } else if (pfidText.view().empty()) {
      TRACE(Err, "createFid failed, invalid fid, FID name length of 0");
    } else if (file.view().empty()) {
      TRACE(Err, "createFid failed, invalid file, file name length of 0");
    }
    TovClient* client = ClientOf(clntPtr);
    FidMsg fid;
    int err = ParentOf(env, client, userInfo, pfidText, &fid);
    const PathSplit split = SplitPath(file.view());
    // The last name is the file's, and must be one.
    if (err == 0 && (!file.ok() || !split.NamesAnEntry() || chunkSize < 0)) err = EINVAL;
    TRACE(Debug, " -- Enter JNI createFid -- parent fid = %s, file = %s", pfidText.view(),
          file.view());
    InodeRef inode;
    // The negative chunkSize has been refused by now, which matters because the cast to unsigned
    // would turn -1 into 18446744073709551615. Compression is set to true because this native has
    // no parameter for it.
    if (err == 0) {
      err = MakeDirectories(*client, split.parent,
                            {.mask = mask,
                             .mode = mode,
                             .compress = true,
                             .chunkSize = static_cast<uint64_t>(chunkSize)},
                            &fid);
    }
    if (err == 0) {
      TovClntFileAttr fattr;
      fattr.mask = mask;
      fattr.mode = mode;
      fattr.chunkSize = static_cast<uint64_t>(chunkSize);
      // By this point fid is no longer the parent from Java but the last directory of the walk, so
      // only the final name is passed.
      err = Positive(client->Create(fid, split.name, fattr, &inode));
    }
    if (err != 0) {
      TRACE(Err, "createFid failed for pfid %s, file %s", pfidText.view(), file.view());
      error.SetError(err);
      // An inode handed back along with an error must not stay open. The result of this close is
      // dropped, so Java keeps the error that made the creation fail.
      if (inode) (void)client->Close(std::move(inode));
    }
    TRACE(Debug, "-- Exit JNI createFid -- parent fid %s, file %s, inode %p, err %lld",
          pfidText.view(), file.view(), inode.get(), err);
    // Ownership passes to Java with the release. The number has to come back through closeFile,
    // which wraps it in an InodeRef again and closes it.
    return reinterpret_cast<jlong>(inode.release());
  });
}

// Makes a chain of directories below the parent and returns the FID of the last one as text, in
// the order cid, cinum, uniq. Directories that already exist do not count as errors, so repeating
// a call that succeeded can return the same FID.
JNIEXPORT jstring JNICALL Java_com_tovi_fs_jni_ToviClient_mkdirsFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring dirname, jint mask, jint mode,
    jboolean compress, jlong chunkSize, jobject errorValue, jobject userInfo) {
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    const ErrorValue error(env, errorValue);
    const JavaString pfidText(env, pfidname);
    const JavaString dir(env, dirname);
    if (!pfidText.ok()) {
      TRACE(Err, "mkdirsFid failed, could not extract parent fid");
    } else if (!dir.ok()) {
      TRACE(Err, "mkdirsFid failed, could not extract dirname");
    } else if (pfidText.view().empty()) {
      TRACE(Err, "mkdirsFid failed, invalid fid, FID name length of 0");
    } else if (dir.view().empty()) {
      TRACE(Err, "mkdirsFid failed, invalid directory, directory name length of 0");
    }
    TovClient* client = ClientOf(clntPtr);
    FidMsg fid;
    int err = ParentOf(env, client, userInfo, pfidText, &fid);
    // A dirname without any component has to be refused: MakeDirectories would succeed without
    // doing anything, and the parent's own FID would be returned as if it were the new directory.
    if (err == 0 && (!dir.ok() || GetPathComponents(dir.view()).empty() || chunkSize < 0)) {
      err = EINVAL;
    }
    TRACE(Debug, " -- Enter JNI mkdirsFid -- parent fid = %s, dir = %s", pfidText.view(),
          dir.view());
    if (err == 0) {
      err = MakeDirectories(*client, dir.view(),
                            {.mask = mask,
                             .mode = mode,
                             .compress = compress != JNI_FALSE,
                             .chunkSize = static_cast<uint64_t>(chunkSize)},
                            &fid);
    }
    TRACE(Debug, "-- Exit JNI mkdirsFid -- parent fid %s, dir %s, err %lld", pfidText.view(),
          dir.view(), err);
    if (err != 0) {
      // A cross-cluster error is traced at Debug level only, but Java still receives it like any
      // other error.
      TRACE_AT(err == kErrCrossCluster ? TraceLevel::Debug : TraceLevel::Err,
               "mkdirsFid failed for fid %s, dir %s, error %lld", pfidText.view(), dir.view(), err);
      error.SetError(err);
      return nullptr;
    }
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u", fid.cid(), fid.cinum(), fid.uniq());
    return NewJavaString(env, text);
  });
}

// Removes one entry of the parent, or calls Rmdirs without a name when dirname is null. The error
// is positive and is given twice, as the return value and in errorValue.
JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_removeFid(JNIEnv* env, jobject,
                                                                 jlong clntPtr, jstring pfidname,
                                                                 jstring dirname,
                                                                 jobject errorValue,
                                                                 jobject userInfo) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const ErrorValue error(env, errorValue);
    const JavaString pfidText(env, pfidname);
    const JavaString dir(env, dirname);
    if (!pfidText.ok()) {
      TRACE(Err, "removeFid failed, could not extract parent fid");
    } else if (pfidText.view().empty()) {
      // From here on dirname itself is tested against null, because a null dirname is a valid
      // request while one that is given but cannot be read is an error.
      TRACE(Err, "removeFid failed, invalid parent fid, FID name length of 0");
    } else if (dirname != nullptr && !dir.ok()) {
      TRACE(Err, "removeFid failed, could not extract dirname");
    } else if (dirname != nullptr && dir.view().empty()) {
      TRACE(Err, "removeFid failed, invalid directory, directory name length of 0");
    }
    TovClient* client = ClientOf(clntPtr);
    FidMsg parent;
    int err = ParentOf(env, client, userInfo, pfidText, &parent);
    std::optional<std::string_view> name;
    if (err == 0 && dirname != nullptr) {
      // Only an entry of the parent may go, whose name is no more than that.
      const std::string_view text = dir.ok() ? StripTrailingSlashes(dir.view()) : "";
      // Trailing slashes are gone before the split, so "logs/" counts as the plain entry "logs",
      // while "a/logs" still has a slash and is refused with EINVAL.
      const PathSplit split = SplitPath(text);
      if (split.hasSlash || !split.NamesAnEntry()) err = EINVAL;
      name = text;
    }
    TRACE(Debug, " -- Enter JNI removeFid -- parent fid = %s", pfidText.view());
    // The name stays unset when dirname was null, which Rmdirs can tell apart from an empty name.
    if (err == 0) err = Positive(client->Rmdirs(parent, name));
    if (err != 0) {
      TRACE_AT(err == kErrCrossCluster ? TraceLevel::Debug : TraceLevel::Err,
               "removeFid failed for %s, error %lld", pfidText.view(), err);
      error.SetError(err);
    }
    TRACE(Debug, "-- Exit JNI removeFid -- parent fid %s, err %lld", pfidText.view(), err);
    return err;
  });
}

// Finds the mount path of an object from the three numbers of its FID. There is no errorValue
// parameter, so each failure gives null and the caller cannot tell the causes apart.
JNIEXPORT jstring JNICALL Java_com_tovi_fs_jni_ToviClient_getPathFromFid(JNIEnv* env, jobject,
                                                                         jlong clntPtr,
                                                                         jstring juser, jint pCid,
                                                                         jint pCinum, jint pUniq,
                                                                         jobject userInfo) {
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    TRACE(Debug, " -- Enter JNI getPathFromFid -- %lld.%lld.%lld", pCid, pCinum, pUniq);
    TovClient* client = ClientOf(clntPtr);
    if (client == nullptr || SetThreadUser(env, client, userInfo) != 0) return nullptr;
    const JavaString user(env, juser);
    // A null user is accepted, whereas one that was given but could not be read ends the call.
    if (juser != nullptr && !user.ok()) return nullptr;
    FidMsg fid;
    // Java has no unsigned int, so a number above 2147483647 arrives negative. The cast restores
    // it: -2 becomes 4294967294.
    fid.set_cid(static_cast<uint32_t>(pCid));
    fid.set_cinum(static_cast<uint32_t>(pCinum));
    fid.set_uniq(static_cast<uint32_t>(pUniq));
    TovClntFileAttr fattr;
    if (int err = client->GetAttr(fid, &fattr)) {
      TRACE(Err, "getAttr failed for fid:%llu.%llu.%llu, rpc error:%s", fid, STRERROR(err));
      return nullptr;
    }
    switch (PathOwnerOf(fattr)) {
      case PathOwner::Own:
        break;
      case PathOwner::Parent:
        fid = fattr.parentFid;
        // The parent has just overwritten fid, so the container is taken from the argument. For
        // object 2050.33.7 with parent 4294967295.16.2, the path looked up is that of 2050.16.2.
        if (fid.cid() == kOwnContainer) fid.set_cid(static_cast<uint32_t>(pCid));
        break;
      case PathOwner::None:
        TRACE(Err,
              "getPathFromFid failed for fid: %llu.%llu.%llu, Unsupported fileType %lld "
              ",filesubType %lld",
              fid, fattr.fileType, fattr.filesubType);
        return nullptr;
    }
    const std::optional<std::string> path = client->GetMountPath(fid, user.c_str());
    TRACE(Debug, " -- Exit JNI getPathFromFid -- %lld.%lld.%lld", pCid, pCinum, pUniq);
    return path ? NewJavaString(env, *path) : nullptr;
  });
}
