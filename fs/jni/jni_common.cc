/*
 * Moves strings and arrays between Java and C++ and guards access to the fields of Java objects.
 * Text bound for Java passes through DecodeOne, which turns either form of UTF-8 into UTF-16.
 * Field access depends on RoleClass::Admits, which loads the class, checks the object against it
 * and then resolves the member ids; ErrorValue asks it before writing, since an id is null until
 * it has been resolved. Classes and ids sit in atomics shared by the threads, and threads that
 * race to fill one end up with the same value. The last functions parse file ids out of text.
 */
#include "fs/jni/jni_common.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include <google/protobuf/message_lite.h>

#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/java_classes.h"
#include "fs/proto/common.pb.h"

namespace tovi::fs {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC);

namespace {

constexpr std::string_view kFidPathPrefix = "/.tovi::fid::";
constexpr char16_t kReplacement = 0xFFFD;

// One character of `text` from `i` on, in either form of UTF-8, as UTF-16 units. Returns the
// number of bytes taken, at least 1.
size_t DecodeOne(std::string_view text, size_t i, std::u16string* out) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  // The bounds check comes first, so a sequence cut off by the end of the text is not read past
  // it. It matches no multi-byte case and falls to the last one, byte by byte: a final E2 82 gives
  // two U+FFFD.
  const auto continuation = [&](size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  const uint8_t lead = byte(i);
  if (lead < 0x80) {
    out->push_back(lead);
    return 1;
  }
  if ((lead & 0xE0) == 0xC0 && continuation(i + 1)) {
    // Modified UTF-8 writes U+0000 as C0 80; any other overlong form is refused.
    const char16_t c = char16_t((lead & 0x1F) << 6 | (byte(i + 1) & 0x3F));
    // C1 81 would give 0x41, which has a one-byte form, so both bytes together become a single
    // U+FFFD.
    out->push_back(c >= 0x80 || c == 0 ? c : kReplacement);
    return 2;
  }
  if ((lead & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
    // Also the halves of a surrogate pair, each on its own, as modified UTF-8 has them.
    const char16_t c =
        char16_t((lead & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F));
    out->push_back(c >= 0x800 ? c : kReplacement);
    return 3;
  }
  if ((lead & 0xF8) == 0xF0 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
    const uint32_t c = (lead & 0x07) << 18 | (byte(i + 1) & 0x3F) << 12 |
                       (byte(i + 2) & 0x3F) << 6 | (byte(i + 3) & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) {
      out->push_back(kReplacement);
    } else {
      // Characters above U+FFFF need two units. For F0 9F 98 80, c is 0x1F600; less 0x10000 that
      // is 0xF600, whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      out->push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      out->push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    return 4;
  }
  // Taking just one byte lets decoding pick up again at the next, which may start a valid
  // character.
  out->push_back(kReplacement);
  return 1;
}

}  // namespace

JavaString::JavaString(JNIEnv* env, jstring string) : env_(env), string_(string) {
  if (string == nullptr) return;
  chars_ = env->GetStringUTFChars(string, nullptr);
  // The length counts bytes of modified UTF-8, not characters, so it matches the buffer that
  // chars_ points to.
  if (chars_ != nullptr) length_ = static_cast<size_t>(env->GetStringUTFLength(string));
}

JavaString::~JavaString() {
  if (chars_ != nullptr) env_->ReleaseStringUTFChars(string_, chars_);
}

std::optional<std::string> JavaString::value() const {
  if (!ok()) return std::nullopt;
  return std::string(view());
}

// Goes through UTF-16 because NewStringUTF accepts modified UTF-8 alone, which has no four-byte
// form. Reserving one unit per byte is enough: no sequence yields more units than it has bytes.
jstring NewJavaString(JNIEnv* env, std::string_view text) {
  std::u16string utf16;
  utf16.reserve(text.size());
  for (size_t i = 0; i < text.size();) i += DecodeOne(text, i, &utf16);
  return env->NewString(reinterpret_cast<const jchar*>(utf16.data()),
                        static_cast<jsize>(utf16.size()));
}

namespace {

// Copies the whole array with the region getter of its type, so nothing has to be released
// afterwards. Bytes are read as jbyte into uint8_t storage, so a Java -1 arrives as 255. An empty
// array gives an empty vector, which callers can tell from the nothing that a null array gives.
template <typename Element, typename Array, typename Getter>
std::optional<std::vector<Element>> ReadArray(JNIEnv* env, Array array, Getter getter) {
  if (array == nullptr) return std::nullopt;
  std::vector<Element> values(static_cast<size_t>(env->GetArrayLength(array)));
  (env->*getter)(
      array, 0, static_cast<jsize>(values.size()),
      reinterpret_cast<std::conditional_t<std::is_same_v<Element, uint8_t>, jbyte, Element>*>(
          values.data()));
  if (env->ExceptionCheck()) return std::nullopt;
  return values;
}

}  // namespace

std::optional<std::vector<jint>> ReadIntArray(JNIEnv* env, jintArray array) {
  return ReadArray<jint>(env, array, &JNIEnv::GetIntArrayRegion);
}

std::optional<std::vector<jlong>> ReadLongArray(JNIEnv* env, jlongArray array) {
  return ReadArray<jlong>(env, array, &JNIEnv::GetLongArrayRegion);
}

std::optional<std::vector<uint8_t>> ReadByteArray(JNIEnv* env, jbyteArray array) {
  return ReadArray<uint8_t>(env, array, &JNIEnv::GetByteArrayRegion);
}

namespace {
constinit RoleClass byteArrays(byteArrayClass);
}  // namespace

std::optional<std::vector<uint8_t>> ReadByteArrayElement(JNIEnv* env, jobjectArray array,
                                                         jsize index) {
  // The local reference is dropped on return, so a loop over a long array does not pile them up.
  // The cast below is valid only because Admits has checked that the element is a byte[].
  const LocalRef element(env, env->GetObjectArrayElement(array, index));
  if (!byteArrays.Admits(env, element.get())) return std::nullopt;
  return ReadByteArray(env, static_cast<jbyteArray>(element.get()));
}

jbyteArray NewByteArray(JNIEnv* env, std::span<const uint8_t> bytes) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  if (array == nullptr) return nullptr;
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<const jbyte*>(bytes.data()));
  return array;
}

jbyteArray NewMessageArray(JNIEnv* env, const google::protobuf::MessageLite& message) {
  std::string bytes;
  // SerializePartialToString does not check for required fields, so IsInitialized has to. A null
  // from this line comes without a Java exception, unlike one from a failed allocation.
  if (!message.IsInitialized() || !message.SerializePartialToString(&bytes)) return nullptr;
  return NewByteArray(env, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

jintArray NewIntArray(JNIEnv* env, std::span<const jint> values) {
  jintArray array = env->NewIntArray(static_cast<jsize>(values.size()));
  if (array == nullptr) return nullptr;
  env->SetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
  return array;
}

PinnedBytes::PinnedBytes(JNIEnv* env, jbyteArray array) : env_(env), array_(array) {
  if (array == nullptr) return;
  length_ = static_cast<size_t>(env->GetArrayLength(array));
  bytes_ = env->GetByteArrayElements(array, nullptr);
}

PinnedBytes::~PinnedBytes() {
  if (bytes_ != nullptr) env_->ReleaseByteArrayElements(array_, bytes_, JNI_ABORT);
}

namespace {

void ClearPending(JNIEnv* env) {
  if (env->ExceptionCheck()) env->ExceptionClear();
}

// A lookup that failed raised NoSuchFieldError or NoSuchMethodError, which must not stay pending:
// the native makes more calls, and reports the failure in its own way.
template <typename Id>
Id Cleared(JNIEnv* env, Id id) {
  if (id == nullptr) ClearPending(env);
  return id;
}

}  // namespace

void* CachedMember::Find(JNIEnv* env, jclass clazz) const {
  if (clazz == nullptr) return nullptr;
  void* id = kind_ == Kind::kField ? static_cast<void*>(env->GetFieldID(clazz, name_, signature_))
                                   : static_cast<void*>(env->GetMethodID(clazz, name_, signature_));
  return Cleared(env, id);
}

void* CachedMember::Resolve(JNIEnv* env, jclass clazz) {
  // A kept id is returned without a look at `clazz`, so one CachedMember must serve one class
  // only; used with a second, it would hand out the id of the first.
  if (void* id = Kept()) return id;
  void* id = Find(env, clazz);
  // Two threads that race here store the same id, both from the role's class.
  if (id != nullptr) id_.store(id, std::memory_order_release);
  return id;
}

bool RoleClass::Admits(JNIEnv* env, jobject object, std::initializer_list<CachedMember*> members) {
  // This test cannot be left to IsInstanceOf, which answers true for a null object, as null can be
  // cast to any class.
  if (object == nullptr) return false;
  if (cached_->Load(env) != CachedClass::Loaded::kHeld) {
    ClearPending(env);
    TRACE(Err, "Could not find %s class", cached_->ShortName());
    return false;
  }
  jclass clazz = cached_->get();
  // Comes before the member lookups, so that an object of another class is refused whatever ids
  // are already kept. The ids are then resolved on the role's class, and they also hold for
  // objects of its subclasses.
  if (env->IsInstanceOf(object, clazz) != JNI_TRUE) return false;
  for (CachedMember* member : members) {
    if (member->Resolve(env, clazz) == nullptr) return false;
  }
  return true;
}

CachedClass::Loaded CachedClass::Load(JNIEnv* env) {
  if (get() != nullptr) return Loaded::kHeld;
  // FindClass gives a local reference, which ends with the native and belongs to one thread. The
  // global one made from it can be shared, and it keeps the class loaded, on which the cached
  // member ids depend.
  LocalRef local(env, env->FindClass(name_));
  if (!local) return Loaded::kMissing;
  auto global = static_cast<jclass>(env->NewGlobalRef(local.get()));
  if (global == nullptr) return Loaded::kNoReference;
  jclass expected = nullptr;
  // When two threads load the class at once, the first to store its reference wins. The other
  // deletes its own and still reports kHeld, since the class is held either way.
  if (!class_.compare_exchange_strong(expected, global, std::memory_order_acq_rel)) {
    env->DeleteGlobalRef(global);
  }
  return Loaded::kHeld;
}

std::string_view CachedClass::ShortName() const {
  const std::string_view name(name_);
  // For a name without a slash, such as "[B", rfind gives npos, and adding 1 wraps it to 0, so the
  // whole name is returned.
  return name.substr(name.rfind('/') + 1);
}

void CachedClass::Unload(JNIEnv* env) {
  // The exchange hands the reference to one caller alone, so a repeated Unload finds null and does
  // not delete it twice.
  if (jclass held = class_.exchange(nullptr, std::memory_order_acq_rel)) env->DeleteGlobalRef(held);
}

namespace {

constinit CachedField errorField("error", "I");
constinit CachedField filePtrField("fileptr", "J");
constinit CachedField fidField("fid", "Ljava/lang/String;");
constinit CachedField trailPathField("trailpath", "Ljava/lang/String;");
constinit RoleClass errorObjects(errorValueClass);

// On an object that the role admitted.
void SetStringField(JNIEnv* env, jobject object, CachedField& field, std::string_view text) {
  jfieldID id = field.Get(env, errorObjects.get());
  // A class without this field loses just this value: Usable does not ask for "fid" or
  // "trailpath", so the error code is still written.
  if (id == nullptr) return;
  LocalRef string(env, NewJavaString(env, text));
  if (string) env->SetObjectField(object, id, string.get());
}

}  // namespace

// Besides checking the object, this resolves the two ids that the setters then take from id(), so
// it has to run before them.
bool ErrorValue::Usable() const {
  return errorObjects.Admits(env_, object_, errorField, filePtrField);
}

void ErrorValue::SetError(int err) const {
  if (Usable()) env_->SetIntField(object_, errorField.id(), err);
}

void ErrorValue::SetFilePtr(jlong handle) const {
  if (Usable()) env_->SetLongField(object_, filePtrField.id(), handle);
}

void ErrorValue::Fill(int err, std::string_view trailPath, const FidMsg* fid) const {
  if (!Usable()) return;
  // An err of 0 is not written, so a code already in the object survives a successful call.
  if (err != 0) {
    env_->SetIntField(object_, errorField.id(), err);
    if (err == kErrCrossCluster && !trailPath.empty()) {
      SetStringField(env_, object_, trailPathField, trailPath);
    }
  }
  if (fid != nullptr) {
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u", fid->cid(), fid->cinum(), fid->uniq());
    SetStringField(env_, object_, fidField, text);
  }
}

int CreateFidFromStr(std::string_view text, FidMsg* fid) {
  // sscanf needs a terminating NUL, which a string_view does not promise, hence the copy. The
  // numbers go into locals first, so `fid` is unchanged when fewer than three are found.
  const std::string copy(text);
  unsigned cid = 0, cinum = 0, uniq = 0;
  if (sscanf(copy.c_str(), "%u.%u.%u", &cid, &cinum, &uniq) != 3) {
    TRACE(Err, "Could not parse fid %s", copy);
    return EINVAL;
  }
  fid->set_cid(cid);
  fid->set_cinum(cinum);
  fid->set_uniq(uniq);
  return 0;
}

bool GetFidFromName(std::string_view name, FidMsg* fid) {
  // A name that is the bare prefix has no id in it and is refused. "/.tovi::fid::2049.16.2" leaves
  // "2049.16.2", which sets cid 2049, cinum 16 and uniq 2.
  if (name.size() <= kFidPathPrefix.size() || !name.starts_with(kFidPathPrefix)) return false;
  const std::string rest(name.substr(kFidPathPrefix.size()));
  unsigned cid = 0, cinum = 0, uniq = 0;
  // Failure is not traced here, unlike in CreateFidFromStr; the caller just learns that the name
  // does not give a file id.
  if (sscanf(rest.c_str(), "%u.%u.%u", &cid, &cinum, &uniq) != 3) return false;
  fid->set_cid(cid);
  fid->set_cinum(cinum);
  fid->set_uniq(uniq);
  return true;
}

}  // namespace tovi::fs
