// The few tools that every native is written with: scoped views of Java strings and arrays, local
// references, member ids cached once, the error object, and the barrier that keeps C++ exceptions
// out of the virtual machine.
//
// A view belongs to the native that made it, on that thread. The caches are thread-safe.

#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <jni.h>

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace tovi::fs {

class FidMsg;

// Runs `body` and returns what it returns, or `failure` if it throws. Every native's body runs
// inside one, so that neither a failed allocation nor anything else unwinds into Java.
template <typename R, typename Body>
R Barrier(R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}
template <typename Body>
void Barrier(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// A local reference, deleted at the end of the scope: natives that make objects in a loop would
// otherwise run out of them.
template <typename T>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  ~LocalRef() {
    if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
  }

  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Hands the reference to the caller, which returns it to Java.
  T release() { return std::exchange(ref_, nullptr); }

 private:
  JNIEnv* env_;
  T ref_;
};

// A frame of local references, popped with all that were made in it at the end of the scope: for
// a loop that makes many objects for each step, one call in place of a deletion for each.
class LocalFrame {
 public:
  LocalFrame(JNIEnv* env, jint capacity) : env_(env), pushed_(env->PushLocalFrame(capacity) == 0) {}
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;
  ~LocalFrame() {
    if (pushed_) env_->PopLocalFrame(nullptr);
  }

  // False when Java had no room for the frame, with its exception pending.
  explicit operator bool() const { return pushed_; }

 private:
  JNIEnv* env_;
  bool pushed_;
};

// The characters of a Java string in modified UTF-8, which is what stored names are. Null, and a
// string that cannot be read, give an object that is not ok().
class JavaString {
 public:
  JavaString(JNIEnv* env, jstring string);
  JavaString(const JavaString&) = delete;
  JavaString& operator=(const JavaString&) = delete;
  ~JavaString();

  bool ok() const { return chars_ != nullptr; }
  // Null unless ok().
  const char* c_str() const { return chars_; }
  std::string_view view() const { return ok() ? std::string_view(chars_, length_) : ""; }
  // The text, or nothing if the string was null.
  std::optional<std::string> value() const;

 private:
  JNIEnv* env_;
  jstring string_;
  const char* chars_ = nullptr;
  size_t length_ = 0;
};

// A new Java string of `text`, which may be modified UTF-8 as Java gave it, or standard UTF-8 with
// four-byte characters as the servers store them; bytes that are neither become U+FFFD. Null only
// when the virtual machine cannot make one, with its exception pending.
jstring NewJavaString(JNIEnv* env, std::string_view text);

// The elements of a primitive Java array, copied in. Null and unreadable arrays give nothing.
std::optional<std::vector<jint>> ReadIntArray(JNIEnv* env, jintArray array);
std::optional<std::vector<jlong>> ReadLongArray(JNIEnv* env, jlongArray array);
std::optional<std::vector<uint8_t>> ReadByteArray(JNIEnv* env, jbyteArray array);
// The bytes of element `index` of a byte[][]. Nothing for a null element, and for one that is no
// byte array, which Java cannot put there but through its unchecked memory access.
std::optional<std::vector<uint8_t>> ReadByteArrayElement(JNIEnv* env, jobjectArray array,
                                                         jsize index);

// New Java arrays of the elements; null when they cannot be made.
jbyteArray NewByteArray(JNIEnv* env, std::span<const uint8_t> bytes);
jintArray NewIntArray(JNIEnv* env, std::span<const jint> values);
// A new Java array of the message's encoding; null when that lacks a required field, or the array
// cannot be made.
jbyteArray NewMessageArray(JNIEnv* env, const google::protobuf::MessageLite& message);

// The bytes of a Java byte array, pinned for the scope and given back without copying back.
class PinnedBytes {
 public:
  PinnedBytes(JNIEnv* env, jbyteArray array);
  PinnedBytes(const PinnedBytes&) = delete;
  PinnedBytes& operator=(const PinnedBytes&) = delete;
  ~PinnedBytes();

  bool ok() const { return bytes_ != nullptr; }
  std::span<const uint8_t> span() const {
    return {reinterpret_cast<const uint8_t*>(bytes_), length_};
  }

 private:
  JNIEnv* env_;
  jbyteArray array_;
  jbyte* bytes_ = nullptr;
  size_t length_ = 0;
};

// The id of a member of a Java class, looked up on the class of its role (see RoleClass) and kept
// for the life of the process. A failed lookup is tried again next time, and leaves nothing
// pending: the native goes on to report its error as it would for any other unusable argument.
class CachedMember {
 public:
  const char* name() const { return name_; }

 protected:
  enum class Kind { kField, kMethod };
  constexpr CachedMember(Kind kind, const char* name, const char* signature)
      : kind_(kind), name_(name), signature_(signature) {}
  // The id kept, or the one looked up on `clazz`, which is then kept. Null on failure.
  void* Resolve(JNIEnv* env, jclass clazz);
  // Null until a lookup has succeeded.
  void* Kept() const { return id_.load(std::memory_order_acquire); }

 private:
  friend class RoleClass;
  void* Find(JNIEnv* env, jclass clazz) const;

  Kind kind_;
  const char* name_;
  const char* signature_;
  std::atomic<void*> id_{nullptr};
};

class CachedField : public CachedMember {
 public:
  constexpr CachedField(const char* name, const char* signature)
      : CachedMember(Kind::kField, name, signature) {}
  // On a class: that of a role, or one whose objects the library makes.
  jfieldID Get(JNIEnv* env, jclass clazz) { return static_cast<jfieldID>(Resolve(env, clazz)); }
  // Once a role has admitted an object with this member; inline, as it runs for every field of
  // every row read.
  jfieldID id() const { return static_cast<jfieldID>(Kept()); }
};

class CachedMethod : public CachedMember {
 public:
  constexpr CachedMethod(const char* name, const char* signature)
      : CachedMember(Kind::kMethod, name, signature) {}
  jmethodID Get(JNIEnv* env, jclass clazz) { return static_cast<jmethodID>(Resolve(env, clazz)); }
  jmethodID id() const { return static_cast<jmethodID>(Kept()); }
};

// A class held by a global reference for the life of the process, to make result objects from
// any thread.
class CachedClass {
 public:
  explicit constexpr CachedClass(const char* name) : name_(name) {}

  enum class Loaded { kHeld, kMissing, kNoReference };
  // Looks the class up unless it is held already. A missing class leaves its exception pending.
  [[nodiscard]] Loaded Load(JNIEnv* env);
  void Unload(JNIEnv* env);
  jclass get() const { return class_.load(std::memory_order_acquire); }
  // The JNI name, "com/tovi/fs/jni/JNIFileStatus", and the class's own, "JNIFileStatus".
  const char* name() const { return name_; }
  std::string_view ShortName() const;

 private:
  const char* name_;
  std::atomic<jclass> class_{nullptr};
};

// The class of the objects that Java passes in one role, on which the ids of their members are
// looked up. An object is admitted when it is an instance of that class, subclasses included, and
// the class has the members asked for; only then may their ids be used on it. No id is ever looked
// up on an object's own class, whose members of the same names may be others, so nothing learnt
// from an object that is refused is kept.
//
// The class is one of the class cache (java_classes.h), which ToviClient.init loads on a Java
// thread, so that a library thread that reads an object never has to find it; one that is not
// held yet is found on first need.
//
// Thread-safe; the class is held for the life of the process.
class RoleClass {
 public:
  explicit constexpr RoleClass(CachedClass& cached) : cached_(&cached) {}
  RoleClass(const RoleClass&) = delete;
  RoleClass& operator=(const RoleClass&) = delete;

  // Whether `object` may be used with the ids of `members`, which are then kept. False for null.
  // Leaves nothing pending.
  template <typename... Members>
  bool Admits(JNIEnv* env, jobject object, Members&... members) {
    return Admits(env, object, {static_cast<CachedMember*>(&members)...});
  }
  bool Admits(JNIEnv* env, jobject object, std::initializer_list<CachedMember*> members);
  // Null until the class is held.
  jclass get() const { return cached_->get(); }

 private:
  CachedClass* cached_;
};

// The caller's error object, a com.tovi.fs.jni.ErrorValue: "error", "fileptr", "fid" and
// "trailpath". Fields that a call does not fill keep what Java put there; a null object, or one of
// another class, takes nothing.
class ErrorValue {
 public:
  ErrorValue(JNIEnv* env, jobject object) : env_(env), object_(object) {}

  // Reports `err` if it is not 0, with the rest of a path that left the cluster for
  // kErrCrossCluster, and `fid` whatever `err` is.
  void Fill(int err, std::string_view trailPath = {}, const FidMsg* fid = nullptr) const;
  void SetError(int err) const;
  void SetFilePtr(jlong handle) const;

 private:
  // Whether the object is an error object.
  bool Usable() const;

  JNIEnv* env_;
  jobject object_;
};

// Whether a string names a file by id: "/.tovi::fid::" then "cid.cinum.uniq". Text after the
// third number is ignored.
bool GetFidFromName(std::string_view name, FidMsg* fid);
// Parses "cid.cinum.uniq", ignoring what follows. Returns 0 or EINVAL.
[[nodiscard]] int CreateFidFromStr(std::string_view text, FidMsg* fid);

}  // namespace tovi::fs
