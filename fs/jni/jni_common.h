// The few tools that every native is written with: scoped views of Java strings and arrays, local
// references, member ids cached once, the error object, and the barrier that keeps C++ exceptions
// out of the virtual machine.
//
// A view belongs to the native that made it, on that thread. The caches are thread-safe.

#pragma once

#include <atomic>
#include <cstdint>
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

// A member id, looked up from the class of the first object that needs it and kept for the life
// of the process; objects in the same role later must be of that class (see RoleClass). A failed
// lookup is tried again next time, and leaves nothing pending: the native goes on to report its
// error as it would for any other unusable argument.
class CachedField {
 public:
  constexpr CachedField(const char* name, const char* signature)
      : name_(name), signature_(signature) {}
  // Null on failure. Inline, as it runs for every field of every row read.
  jfieldID Get(JNIEnv* env, jobject object) {
    if (jfieldID id = id_.load(std::memory_order_acquire)) return id;
    return Lookup(env, object);
  }
  // On a class, for a member that objects of every subclass share.
  jfieldID Get(JNIEnv* env, jclass clazz);
  const char* name() const { return name_; }

 private:
  jfieldID Lookup(JNIEnv* env, jobject object);

  const char* name_;
  const char* signature_;
  std::atomic<jfieldID> id_{nullptr};
};

// Whether the object's class has all the fields, whose ids are then cached.
template <typename... Fields>
bool HasFields(JNIEnv* env, jobject object, Fields&... fields) {
  return (... && (fields.Get(env, object) != nullptr));
}

class CachedMethod {
 public:
  constexpr CachedMethod(const char* name, const char* signature)
      : name_(name), signature_(signature) {}
  jmethodID Get(JNIEnv* env, jobject object);
  // On a class, for constructors.
  jmethodID Get(JNIEnv* env, jclass clazz);

 private:
  const char* name_;
  const char* signature_;
  std::atomic<jmethodID> id_{nullptr};
};

// The class of the objects that Java passes as a plain Object in one role: that of the first one
// whose members were found. The member ids cached from it fit no other class, so a later object
// must be of it or of a subclass before any id is used on it. Thread-safe; the class is held for
// the life of the process.
class RoleClass {
 public:
  // Whether `object`, whose members are known, may be used with the cached ids.
  bool Admits(JNIEnv* env, jobject object);
  // Null until an object has been admitted.
  jclass get() const { return class_.load(std::memory_order_acquire); }

 private:
  std::atomic<jclass> class_{nullptr};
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

// The caller's error object: "error", "fileptr", "fid" and "trailpath". Fields that a call does
// not fill keep what Java put there; a null object, or one of another class than the first error
// object, takes nothing.
class ErrorValue {
 public:
  ErrorValue(JNIEnv* env, jobject object) : env_(env), object_(object) {}

  // Reports `err` if it is not 0, with the rest of a path that left the cluster for
  // kErrCrossCluster, and `fid` whatever `err` is.
  void Fill(int err, std::string_view trailPath = {}, const FidMsg* fid = nullptr) const;
  void SetError(int err) const;
  void SetFilePtr(jlong handle) const;

 private:
  // Whether the object has "error" and "fileptr" and is of the class of the error objects.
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
