// The natives of Page, and the reading of pages for the data natives.

#include "fs/jni/pages.h"

#include <algorithm>

#include "fs/client/io/file_layout.h"
#include "fs/client/io/pages.h"
#include "fs/client/io/shmem.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/jni_common.h"
#include "java/com_tovi_fs_jni_Page.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

struct PageFields {
  CachedField isCompressed{"isCompressed", "Z"};
  CachedField bbuf{"bbuf", "Ljava/nio/ByteBuffer;"};
  CachedField validStart{"validStart", "I"};
  CachedField validLen{"validLen", "I"};
  CachedField pageId{"pageId", "J"};

  bool Found(JNIEnv* env, jobject page) {
    return HasFields(env, page, isCompressed, bbuf, validStart, validLen, pageId);
  }
};
PageFields pageFields;

}  // namespace

bool ReadPages(JNIEnv* env, jobjectArray pages, std::vector<std::optional<PageSlice>>* slices) {
  slices->clear();
  if (pages == nullptr) return true;
  const jsize count = env->GetArrayLength(pages);
  slices->reserve(static_cast<size_t>(count));
  for (jsize i = 0; i < count; ++i) {
    LocalRef page(env, env->GetObjectArrayElement(pages, i));
    if (!page) {
      slices->emplace_back();
      continue;
    }
    if (!pageFields.Found(env, page.get())) return false;
    LocalRef buffer(env, env->GetObjectField(page.get(), pageFields.bbuf.Get(env, page.get())));
    auto* base =
        buffer ? static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer.get())) : nullptr;
    const jlong capacity = buffer ? env->GetDirectBufferCapacity(buffer.get()) : -1;
    const jint start = env->GetIntField(page.get(), pageFields.validStart.Get(env, page.get()));
    const jint length = env->GetIntField(page.get(), pageFields.validLen.Get(env, page.get()));
    const jlong pageId = env->GetLongField(page.get(), pageFields.pageId.Get(env, page.get()));
    if (base == nullptr || start < 0 || length < 0 || pageId < 0 ||
        jlong{start} + length > capacity) {
      TRACE(Err, "Page %lld has valid bytes %d to %d outside its buffer of %lld", pageId, start,
            jlong{start} + length, capacity);
      return false;
    }
    slices->push_back(PageSlice{
        .iov = {base + start, static_cast<size_t>(length)},
        .pageId = pageId,
        .validStart = start,
        .fileOffset = static_cast<uint64_t>(pageId) * BlockSize + static_cast<uint64_t>(start),
    });
  }
  return true;
}

}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jboolean JNICALL Java_com_tovi_fs_jni_Page_allocateByteBuf(JNIEnv* env, jobject page,
                                                                     jint size, jboolean inShm,
                                                                     jboolean allocateForRA) {
  return Barrier<jboolean>(JNI_FALSE, [&]() -> jboolean {
    if (!pageFields.Found(env, page)) return JNI_FALSE;
    TRACE(Debug, " -- Enter JNI allocateByteBuf -- %lld", size);
    jfieldID bbuf = pageFields.bbuf.Get(env, page);
    if (LocalRef current(env, env->GetObjectField(page, bbuf)); current) return JNI_FALSE;

    void* memory = nullptr;
    if (inShm) memory = allocateForRA ? shmem->AllocRAPage() : shmem->AllocPage();
    const bool fromPool = memory != nullptr;
    if (!fromPool) memory = AllocOnePage();
    // The buffer never reaches past its page.
    const jlong capacity = std::clamp<jlong>(size, 0, BlockSize);
    LocalRef buffer(env, env->NewDirectByteBuffer(memory, capacity));
    if (!buffer) {
      if (fromPool) {
        allocateForRA ? shmem->FreeRAPage(memory) : shmem->FreePage(memory);
      } else {
        FreeOnePage(memory);
      }
      return JNI_FALSE;
    }
    env->SetObjectField(page, bbuf, buffer.get());
    TRACE(Debug, " -- Exit JNI allocateByteBuf -- %lld", size);
    return fromPool ? JNI_TRUE : JNI_FALSE;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_Page_releaseMemory(JNIEnv* env, jobject, jobject bbuf,
                                                               jboolean, jboolean allocatedForRA) {
  Barrier([&] {
    TRACE(Debug, " -- Enter JNI releaseMemory -- ");
    void* memory = bbuf != nullptr ? env->GetDirectBufferAddress(bbuf) : nullptr;
    if (memory == nullptr) return;
    // Where the page came from decides where it goes, whatever the caller remembers: a page put
    // on the wrong list would be handed out twice.
    if (shmem->Contains(memory)) {
      allocatedForRA ? shmem->FreeRAPage(memory) : shmem->FreePage(memory);
    } else {
      FreeOnePage(memory);
    }
    TRACE(Debug, " -- Exit JNI releaseMemory -- ");
  });
  return 0;
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_Page_decompress(JNIEnv*, jobject) {
  // No page is ever marked compressed.
  return -ENOSYS;
}
