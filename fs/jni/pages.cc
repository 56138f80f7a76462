// The natives of Page, and the reading of pages for the data natives.

#include "fs/jni/pages.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "fs/client/io/file_layout.h"
#include "fs/client/io/pages.h"
#include "fs/client/io/shmem.h"
#include "fs/common/immortal.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/java_classes.h"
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

  RoleClass objects{pageClass};

  bool Found(JNIEnv* env, jobject page) {
    return objects.Admits(env, page, isCompressed, bbuf, validStart, validLen, pageId);
  }
};
constinit PageFields pageFields;

// The buffers that a read may write into: not those that Java made read-only.
constinit RoleClass buffers(bufferClass);
constinit CachedMethod isReadOnly("isReadOnly", "()Z");

bool Writable(JNIEnv* env, jobject buffer) {
  if (!buffers.Admits(env, buffer, isReadOnly)) return false;
  const bool readOnly = env->CallBooleanMethod(buffer, isReadOnly.id()) != JNI_FALSE;
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  return !readOnly;
}

// The pages handed to Java, by allocateByteBuf or in place of a withheld one, that releaseMemory
// has not taken back, each with the buffer made for it (a weak reference) and where it came from.
// Only these may go back to a free list, each once, and only by that very buffer: any other memory
// there would be handed out as a page, over whatever it is, and so would a page given back by a
// buffer that once was over it, or by a view of one that still is.
class HandedOut {
 public:
  enum class Source : uint8_t { kOrdinary, kPool, kPoolForReadAhead };

  // False, and nothing kept, when the page is out already: the allocator handed it out twice.
  // The reference is the registry's once this returns true.
  [[nodiscard]] bool Add(void* page, jweak buffer, Source source) {
    const std::lock_guard lock(mutex_);
    return pages_.try_emplace(page, Entry{buffer, source}).second;
  }

  // Where the page came from, once it is no longer Java's; nothing unless `buffer` is the very
  // object made for a page handed out.
  std::optional<Source> Take(JNIEnv* env, const void* page, jobject buffer) {
    const std::lock_guard lock(mutex_);
    const auto it = pages_.find(page);
    if (it == pages_.end() || env->IsSameObject(buffer, it->second.buffer) != JNI_TRUE) {
      return std::nullopt;
    }
    const Source source = it->second.source;
    env->DeleteWeakGlobalRef(it->second.buffer);
    pages_.erase(it);
    return source;
  }

 private:
  struct Entry {
    jweak buffer;
    Source source;
  };
  std::mutex mutex_;
  std::unordered_map<const void*, Entry> pages_;
};

Immortal<HandedOut> handedOut;

void FreePage(void* memory, HandedOut::Source source) {
  switch (source) {
    case HandedOut::Source::kOrdinary:
      FreeOnePage(memory);
      return;
    case HandedOut::Source::kPool:
      shmem->FreePage(memory);
      return;
    case HandedOut::Source::kPoolForReadAhead:
      shmem->FreeRAPage(memory);
      return;
  }
}

struct TakenPage {
  void* memory;
  HandedOut::Source source;
};

// From the pool, within read-ahead's share if asked, or else an ordinary page.
TakenPage TakePage(bool inShm, bool forReadAhead) {
  void* memory = nullptr;
  if (inShm) memory = forReadAhead ? shmem->AllocRAPage() : shmem->AllocPage();
  if (memory == nullptr) return {AllocOnePage(), HandedOut::Source::kOrdinary};
  return {memory, forReadAhead ? HandedOut::Source::kPoolForReadAhead : HandedOut::Source::kPool};
}

// A new buffer of `capacity` bytes over the page, which is Java's from then on; null, and the page
// given back, if none could be made.
jobject HandOut(JNIEnv* env, const TakenPage& page, jlong capacity) {
  LocalRef buffer(env, env->NewDirectByteBuffer(page.memory, capacity));
  jweak handed = buffer ? env->NewWeakGlobalRef(buffer.get()) : nullptr;
  if (handed == nullptr) {
    env->ExceptionClear();
    FreePage(page.memory, page.source);
    return nullptr;
  }
  bool added = false;
  try {
    added = handedOut->Add(page.memory, handed, page.source);
  } catch (...) {
    // The page is no one's yet.
    env->DeleteWeakGlobalRef(handed);
    FreePage(page.memory, page.source);
    return nullptr;
  }
  if (!added) {
    // Java holds it already: it is neither handed out again nor freed under that holder.
    TRACE(Err, "The page at %p is held by Java already", page.memory);
    env->DeleteWeakGlobalRef(handed);
    return nullptr;
  }
  return buffer.release();
}

// Gives the page a buffer of its own in place of `old`, which lies over the withheld `memory`, as
// the page had it when the read began.
void MoveOffWithheld(JNIEnv* env, jobject page, jobject old, uint8_t* memory) {
  const jfieldID bbuf = pageFields.bbuf.id();
  // No buffer over a page of ours is longer than the rest of that page.
  const auto capacity =
      static_cast<size_t>(std::clamp<jlong>(env->GetDirectBufferCapacity(old), 0, BlockSize));

  // The old page stays withheld once given back, and only hands its place in read-ahead's share on
  // to the new one.
  const std::optional<HandedOut::Source> source = handedOut->Take(env, memory, old);
  if (source) FreePage(memory, *source);
  if (LocalRef current(env, env->GetObjectField(page, bbuf));
      env->IsSameObject(current.get(), old) != JNI_TRUE) {
    TRACE(Debug, "A page left the memory at %p, which a server may still write, during the read",
          memory);
    return;
  }
  const HandedOut::Source wanted = source.value_or(HandedOut::Source::kPool);
  const TakenPage fresh = TakePage(wanted != HandedOut::Source::kOrdinary,
                                   wanted == HandedOut::Source::kPoolForReadAhead);
  std::memcpy(fresh.memory, memory, capacity);
  LocalRef buffer(env, HandOut(env, fresh, static_cast<jlong>(capacity)));
  if (!buffer) {
    TRACE(Err, "A page stays over the memory at %p, which a server may still write", memory);
    return;
  }
  env->SetObjectField(page, bbuf, buffer.get());
  TRACE(Debug, "A page moved from the memory at %p, which a server may still write, to %p", memory,
        fresh.memory);
}

}  // namespace

PoolPages::~PoolPages() {
  for (const Held& held : held_) {
    env_->DeleteGlobalRef(held.page);
    env_->DeleteGlobalRef(held.buffer);
  }
}

bool PoolPages::Add(size_t index, jobject page, jobject buffer) {
  Held held{.index = index, .page = env_->NewGlobalRef(page), .buffer = env_->NewGlobalRef(buffer)};
  if (held.page == nullptr || held.buffer == nullptr) {
    if (held.page != nullptr) env_->DeleteGlobalRef(held.page);
    if (held.buffer != nullptr) env_->DeleteGlobalRef(held.buffer);
    env_->ExceptionClear();
    return false;
  }
  try {
    held_.push_back(held);
  } catch (...) {
    env_->DeleteGlobalRef(held.page);
    env_->DeleteGlobalRef(held.buffer);
    throw;
  }
  return true;
}

bool ReadPages(JNIEnv* env, jobjectArray pages, PageUse use,
               std::vector<std::optional<PageSlice>>* slices, PoolPages* pool) {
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
    LocalRef buffer(env, env->GetObjectField(page.get(), pageFields.bbuf.id()));
    auto* base =
        buffer ? static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer.get())) : nullptr;
    const jlong capacity = buffer ? env->GetDirectBufferCapacity(buffer.get()) : -1;
    const jint start = env->GetIntField(page.get(), pageFields.validStart.id());
    const jint length = env->GetIntField(page.get(), pageFields.validLen.id());
    const jlong pageId = env->GetLongField(page.get(), pageFields.pageId.id());
    if (use == PageUse::kWrittenInto && base != nullptr && !Writable(env, buffer.get())) {
      TRACE(Err, "Page %lld has a buffer that is read-only", pageId);
      return false;
    }
    if (base == nullptr || start < 0 || length < 0 || pageId < 0 ||
        jlong{start} + length > capacity) {
      TRACE(Err, "Page %lld has valid bytes %d to %d outside its buffer of %lld", pageId, start,
            jlong{start} + length, capacity);
      return false;
    }
    if (pool != nullptr && shmem->Contains(base) &&
        !pool->Add(slices->size(), page.get(), buffer.get())) {
      TRACE(Err, "Page %lld cannot be held for the read", pageId);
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

void MoveOffWithheldPages(JNIEnv* env, const PoolPages& pool,
                          const std::vector<std::optional<PageSlice>>& slices) {
  for (const PoolPages::Held& held : pool.held_) {
    const std::optional<PageSlice>& slice = slices[held.index];
    auto* memory = const_cast<uint8_t*>(slice->Buffer());
    if (shmem->IsWithheld(memory)) MoveOffWithheld(env, held.page, held.buffer, memory);
  }
}

}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jboolean JNICALL Java_com_tovi_fs_jni_Page_allocateByteBuf(JNIEnv* env, jobject page,
                                                                     jint size, jboolean inShm,
                                                                     jboolean allocateForRA) {
  return Barrier<jboolean>(JNI_FALSE, [&]() -> jboolean {
    if (!pageFields.Found(env, page)) return JNI_FALSE;
    TRACE(Debug, " -- Enter JNI allocateByteBuf -- %lld", size);
    jfieldID bbuf = pageFields.bbuf.id();
    if (LocalRef current(env, env->GetObjectField(page, bbuf)); current) return JNI_FALSE;

    const TakenPage taken = TakePage(inShm != JNI_FALSE, allocateForRA != JNI_FALSE);
    // The buffer never reaches past its page.
    LocalRef buffer(env, HandOut(env, taken, std::clamp<jlong>(size, 0, BlockSize)));
    if (!buffer) return JNI_FALSE;
    env->SetObjectField(page, bbuf, buffer.get());
    TRACE(Debug, " -- Exit JNI allocateByteBuf -- %lld", size);
    return taken.source != HandedOut::Source::kOrdinary ? JNI_TRUE : JNI_FALSE;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_Page_releaseMemory(JNIEnv* env, jobject, jobject bbuf,
                                                               jboolean, jboolean) {
  return Barrier<jint>(-ENOMEM, [&]() -> jint {
    TRACE(Debug, " -- Enter JNI releaseMemory -- ");
    if (bbuf == nullptr) return 0;
    // Where the page came from decides where it goes, whatever the caller remembers: a page put
    // on the wrong list, or counted as another's share, would be handed out twice.
    void* memory = env->GetDirectBufferAddress(bbuf);
    const jlong capacity = env->GetDirectBufferCapacity(bbuf);
    const std::optional<HandedOut::Source> source =
        memory != nullptr ? handedOut->Take(env, memory, bbuf) : std::nullopt;
    if (!source) {
      TRACE(Err, "releaseMemory: the buffer at %p of %lld bytes is not a page held by Java", memory,
            capacity);
      return -EINVAL;
    }
    FreePage(memory, *source);
    TRACE(Debug, " -- Exit JNI releaseMemory -- ");
    return 0;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_Page_decompress(JNIEnv*, jobject) {
  // No page is ever marked compressed.
  return -ENOSYS;
}
