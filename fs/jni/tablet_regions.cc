// The natives of ToviClient that compact, split, merge and measure one tablet, named by its FID
// text. They act for whoever the calling thread acts for already, and open no table.

#include <cerrno>
#include <functional>

#include "fs/client/client.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/dbtablet.pb.h"
#include "fs/table/dbclient.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

// What a tablet native traces, by its own name.
struct RegionTexts {
  const char* noFid;
  const char* invalidFid;
  // Null for a native that traces its entry before it looks at the text.
  const char* enter;
  const char* exit;
};

// Runs `call` on the tablet that `fidText` names, and puts a failure, as a positive number, in
// the error object alone. Returns 0 or the error.
int OnTablet(JNIEnv* env, jlong clntPtr, const JavaString& fidText, jobject errorValue,
             const RegionTexts& texts,
             const std::function<int(TableClient& tables, const FidMsg& tablet)>& call) {
  const ErrorValue error(env, errorValue);
  if (!fidText.ok() || clntPtr == 0) {
    TRACE(Err, RuntimeFormat{texts.noFid});
    error.SetError(EINVAL);
    return EINVAL;
  }
  int err = 0;
  if (fidText.view().empty()) {
    TRACE(Err, RuntimeFormat{texts.invalidFid});
    err = EINVAL;
  }
  if (err == 0 && texts.enter != nullptr) TRACE(Debug, RuntimeFormat{texts.enter}, fidText.view());
  FidMsg tablet;
  if (err == 0) err = CreateFidFromStr(fidText.view(), &tablet);
  if (err == 0) err = call(TableClient::Of(*ClientOf(clntPtr)), tablet);
  if (err != 0) error.SetError(Positive(err));
  TRACE(Debug, RuntimeFormat{texts.exit}, fidText.view(), Positive(err));
  return err;
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_packtableregion(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jint comtype, jobject errorValue) {
  Barrier([&] {
    const JavaString fidText(env, fidname);
    TRACE(Debug, " -- Enter JNI packtableregion -- fid = %s", fidText.c_str());
    // A type that is no ForcedCompactionType is EINVAL from the table client, and never sent.
    OnTablet(env, clntPtr, fidText, errorValue,
             {"packtableregion failed, could not get fid", "packtableregion failed, invalid fid",
              nullptr, "-- Exit JNI packtableregion-- %s, err %lld"},
             [&](TableClient& tables, const FidMsg& tablet) {
               return tables.PackTableRegion(tablet, comtype);
             });
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_splittableregion(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jboolean ignoreRegionTooSmallError,
    jobject errorValue) {
  Barrier([&] {
    OnTablet(env, clntPtr, JavaString(env, fidname), errorValue,
             {"splittableregion failed, could not get fid", "splittableregion failed, invalid fid",
              " -- Enter JNI splittableregion -- fid = %s",
              "-- Exit JNI splittableregion-- %s, err %lld"},
             [&](TableClient& tables, const FidMsg& tablet) {
               return tables.SplitTableRegion(tablet, ignoreRegionTooSmallError != JNI_FALSE);
             });
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_mergetableregion(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring fidname,
                                                                        jobject errorValue) {
  Barrier([&] {
    OnTablet(
        env, clntPtr, JavaString(env, fidname), errorValue,
        {"mergetableregion failed, could not get fid", "mergetableregion failed, invalid fid",
         " -- Enter JNI mergetableregion -- fid = %s",
         "-- Exit JNI mergetableregion-- %s, err %lld"},
        [&](TableClient& tables, const FidMsg& tablet) { return tables.MergeTableRegion(tablet); });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_ToviClient_tabletstat(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring fidname,
                                                                        jobject errorValue) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    TabletStatResponse answer;
    const int err =
        OnTablet(env, clntPtr, JavaString(env, fidname), errorValue,
                 {"tabletstat failed, could not extract fid",
                  "tabletstat failed, invalid fid, FID name length of 0",
                  " -- Enter JNI tabletstat -- fid = %s", "-- Exit JNI tabletstat-- %s, err %lld"},
                 [&](TableClient& tables, const FidMsg& tablet) {
                   return tables.TabletStat(tablet, &answer);
                 });
    return err == 0 ? NewMessageArray(env, answer) : nullptr;
  });
}
