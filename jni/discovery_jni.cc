// The natives of zelcast.Discovery, zelcast.Browser and zelcast.Speaker:
// browses whose events reach a Java browser on the browse's own thread, the
// one-shot scan, the interface choice, and speakers converted both ways.
#include <jni.h>

#include <zelcast/zelcast.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "jni/jni_env.h"
#include "jni/speaker_info.h"

namespace zel::jni {
namespace {

// The orders of zelcast.Speaker's arrays.
constexpr jsize kTexts = 7;
// The slots are 0 port, 1 interface index, 2 codecs, 3 encryption, 4 password, 5 sample rate, 6
// sample size, 7 channels, 8 metadata. speaker_to_java writes them and SpeakerInfo reads them
// back, so a new slot has to go into both.
constexpr jsize kNumbers = 9;

jclass g_speaker_class = nullptr;    // zelcast/Speaker, for the whole life of the library
jclass g_byte_array_class = nullptr; // [B
// Stays valid while its class is loaded, which g_speaker_class ensures.
jmethodID g_from_native = nullptr;
jmethodID g_browser_dispatch = nullptr;

template <size_t N> void copy_text(char (&dst)[N], const char *src) {
  size_t n = src ? std::min(std::strlen(src), N - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// A null element gives an empty string. The reference is dropped at once, so a long array does not
// fill the local reference table. Allocation may throw, so a native that gets here needs a try
// block.
std::string element_text(JNIEnv *env, jobjectArray array, jsize i) {
  auto bytes = static_cast<jbyteArray>(env->GetObjectArrayElement(array, i));
  Text text(env, bytes);
  env->DeleteLocalRef(bytes);
  return text.get() ? std::string(text.get()) : std::string();
}

// A byte[][] of `texts`, or null with an exception pending.
jobjectArray byte_arrays(JNIEnv *env, const char *const *texts, jsize count) {
  jobjectArray out = env->NewObjectArray(count, g_byte_array_class, nullptr);
  for (jsize i = 0; out && i < count; ++i) {
    // A null text becomes an empty array, so a null from to_bytes can only mean that the VM had no
    // memory.
    jbyteArray b = to_bytes(env, texts[i] ? texts[i] : "");
    if (!b) return nullptr;
    env->SetObjectArrayElement(out, i, b);
    // With one element alive at a time, the caller's small local frame is enough for any count.
    env->DeleteLocalRef(b);
  }
  return out;
}

// The cast keeps the bits of the unsigned code; `code` needs room for at least one element.
void set_code(JNIEnv *env, jintArray code, uint32_t value) {
  auto v = static_cast<jint>(value);
  env->SetIntArrayRegion(code, 0, 1, &v);
}

// What a Java browser's handle points to: the C browse and a global
// reference to the Java browser that receives its events.
struct BrowsePeer {
  zelcast_browser *browser = nullptr;
  // Made by new_global. The struct has no destructor, so whoever deletes the peer must call
  // delete_global first.
  jobject java = nullptr;
  bool stopped_inside = false; // closed by its own listener: freed after the event
};

// Every browse event passes here, on the browse's thread. The local frame
// frees what the event made; a browse stopped by the listener is freed once
// the listener has returned, since its thread then ends.
void on_browse(zelcast_browser *, uint32_t event, const zelcast_speaker_info *speaker, void *data) {
  auto *peer = static_cast<BrowsePeer *>(data);
  JNIEnv *env = env_for_this_thread();
  if (!env) return;
  // A library thread has no Java caller whose return would free local references; without a frame
  // they would pile up until the thread detaches.
  if (env->PushLocalFrame(8) == 0) {
    jobject s = speaker_to_java(env, *speaker);
    if (s) env->CallVoidMethod(peer->java, g_browser_dispatch, static_cast<jint>(event), s);
    // Covers a failed conversion as well as a throwing listener. No Java code below this call
    // could catch the exception, and left pending it would spoil the next event.
    clear_exception(env, "the browse listener");
    env->PopLocalFrame(nullptr);
  } else {
    clear_exception(env, "making room for a browse event");
  }
  // Must stay the last use of the peer. The flag is set during the dispatch above, when the
  // listener itself stops the browse.
  if (peer->stopped_inside) {
    delete_global(env, peer->java);
    delete peer;
  }
}

// Returns the peer's address as the handle, or 0 with the reason in code[0]; on success `code` is
// not written.
jlong native_browse_start(JNIEnv *env, jclass, jobject java, jintArray code) {
  auto *peer = new (std::nothrow) BrowsePeer;
  // Taken before the browse starts, because its thread may deliver an event before this function
  // returns.
  if (peer) peer->java = new_global(env, java);
  if (!peer || !peer->java) {
    // Deleting null does nothing, so one branch serves both failures.
    delete peer;
    set_code(env, code, ZELCAST_ERR_NO_MEMORY);
    return 0;
  }
  uint32_t r = zelcast_browse_start(on_browse, peer, &peer->browser);
  if (r != ZELCAST_OK) {
    delete_global(env, peer->java);
    delete peer;
    set_code(env, code, r);
    return 0;
  }
  // Going through intptr_t lets a 32-bit pointer fit a jlong; native_browse_stop undoes the same
  // two casts.
  return static_cast<jlong>(reinterpret_cast<intptr_t>(peer));
}

// Java calls this once per browser. From outside the listener the stop
// waits for the browse's thread, after which no event can reach the peer;
// from inside, the event in progress frees it (on_browse).
void native_browse_stop(JNIEnv *env, jclass, jlong handle, jboolean inside) {
  auto *peer = reinterpret_cast<BrowsePeer *>(static_cast<intptr_t>(handle));
  // A handle of 0, as a failed start returns, is ignored.
  if (!peer) return;
  if (inside) {
    // Set before the stop and followed by no delete: on_browse is still on the stack below and
    // reads the peer once the listener returns.
    peer->stopped_inside = true;
    zelcast_browse_stop(peer->browser);
    return;
  }
  zelcast_browse_stop(peer->browser);
  delete_global(env, peer->java);
  delete peer;
}

jobjectArray native_scan(JNIEnv *env, jclass, jint timeout_ms, jintArray code) {
  zelcast_speaker_info *list = nullptr;
  uint32_t count = 0;
  uint32_t r = zelcast_scan(static_cast<uint32_t>(timeout_ms), &list, &count);
  if (r != ZELCAST_OK) {
    set_code(env, code, r);
    return nullptr;
  }
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(count), g_speaker_class, nullptr);
  for (uint32_t i = 0; out && i < count; ++i) {
    jobject s = speaker_to_java(env, list[i]);
    if (!s) {
      out = nullptr; // the VM's OutOfMemoryError is pending and reaches the caller
      break;
    }
    env->SetObjectArrayElement(out, static_cast<jsize>(i), s);
    // Without this, each speaker found would hold a local reference until the native returns.
    env->DeleteLocalRef(s);
  }
  // Reached after every successful scan, also when building the array failed. The Java speakers
  // are made from copied bytes and do not need the list.
  zelcast_speaker_list_free(list, count);
  return out;
}

jint native_set_interface(JNIEnv *env, jclass, jbyteArray name) {
  // Text allocates, and a C++ exception must not unwind into the VM, so it becomes a result code.
  try {
    Text text(env, name);
    return static_cast<jint>(zelcast_discovery_set_interface(text.get()));
  } catch (...) {
    return static_cast<jint>(ZELCAST_ERR_NO_MEMORY);
  }
}

jint native_playable(JNIEnv *env, jclass, jobjectArray texts, jintArray numbers, jobjectArray txt) {
  try {
    SpeakerInfo speaker(env, texts, numbers, txt);
    int encrypt = 0, alac = 0;
    if (zelcast_speaker_playable(speaker.get(), &encrypt, &alac) != ZELCAST_OK) return -1;
    // Bit 1 is encrypt and bit 0 is alac: encrypt alone gives 2, both give 3, neither gives 0.
    // Failure is -1, which no combination can produce.
    return (encrypt ? 2 : 0) | (alac ? 1 : 0);
  } catch (...) {
    return -1;
  }
}

bool register_natives(JNIEnv *env, const char *name, const JNINativeMethod *methods, jint count) {
  jclass cls = env->FindClass(name);
  if (!cls) return false;
  bool ok = env->RegisterNatives(cls, methods, count) == 0;
  env->DeleteLocalRef(cls);
  return ok;
}

// FindClass returns a local reference, which ends with the current native call; later calls and
// other threads need a global one. It is made without new_global, so live_globals does not count
// it.
jclass global_class(JNIEnv *env, const char *name) {
  jclass local = env->FindClass(name);
  if (!local) return nullptr;
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

} // namespace

SpeakerInfo::SpeakerInfo(JNIEnv *env, jobjectArray texts, jintArray numbers, jobjectArray txt) {
  zelcast_speaker_info &s = info_;
  char *fields[kTexts] = {s.name, s.device_id, s.instance, s.host, s.address, s.model, s.transport};
  // Sizes are taken from the members themselves, since sizeof on a `fields` entry would give the
  // size of a pointer.
  const size_t sizes[kTexts] = {sizeof s.name,    sizeof s.device_id, sizeof s.instance, sizeof s.host,
                                sizeof s.address, sizeof s.model,     sizeof s.transport};
  for (jsize i = 0; i < kTexts && i < env->GetArrayLength(texts); ++i) {
    std::string t = element_text(env, texts, i);
    // Leaves room for the zero: in a 64-byte field, a text of 70 bytes is cut to 63 and the zero
    // goes to index 63.
    size_t n = std::min(t.size(), sizes[i] - 1);
    std::memcpy(fields[i], t.data(), n);
    fields[i][n] = '\0';
  }
  // Zeroed first, so a shorter array leaves the missing slots at 0; a longer one is cut to
  // kNumbers and cannot write past `v`.
  jint v[kNumbers] = {};
  env->GetIntArrayRegion(numbers, 0, std::min(kNumbers, env->GetArrayLength(numbers)), v);
  s.port = static_cast<uint16_t>(v[0]);
  s.interface_index = static_cast<uint32_t>(v[1]);
  s.codecs = static_cast<uint32_t>(v[2]);
  s.encryption = static_cast<uint32_t>(v[3]);
  s.password = v[4] != 0;
  s.sample_rate = static_cast<uint32_t>(v[5]);
  s.sample_size = static_cast<uint32_t>(v[6]);
  s.channels = static_cast<uint32_t>(v[7]);
  s.metadata = static_cast<uint32_t>(v[8]);
  jsize n = env->GetArrayLength(txt);
  items_.reserve(static_cast<size_t>(n));
  for (jsize i = 0; i < n; ++i)
    items_.push_back(element_text(env, txt, i));
  // Pointers are taken only once items_ is complete. A vector that grows moves its strings, and a
  // short string may keep its characters inside itself, so earlier pointers would dangle. For the
  // same reason info_.txt holds only while this object lives unchanged.
  for (const std::string &item : items_)
    pointers_.push_back(item.c_str());
  s.txt_count = static_cast<uint32_t>(pointers_.size());
  s.txt = pointers_.empty() ? nullptr : pointers_.data();
}

// Each step runs only if the one before succeeded, because most JNI calls are not allowed with an
// exception pending. A null result leaves that exception to the caller: on_browse clears it,
// native_scan lets it reach Java.
jobject speaker_to_java(JNIEnv *env, const zelcast_speaker_info &s) noexcept {
  const char *texts[kTexts] = {s.name, s.device_id, s.instance, s.host, s.address, s.model, s.transport};
  const jint numbers[kNumbers] = {s.port,
                                  static_cast<jint>(s.interface_index),
                                  static_cast<jint>(s.codecs),
                                  static_cast<jint>(s.encryption),
                                  s.password ? 1 : 0,
                                  static_cast<jint>(s.sample_rate),
                                  static_cast<jint>(s.sample_size),
                                  static_cast<jint>(s.channels),
                                  static_cast<jint>(s.metadata)};
  if (env->PushLocalFrame(8) != 0) return nullptr;
  jobject speaker = nullptr;
  jobjectArray t = byte_arrays(env, texts, kTexts);
  // No TXT items give an empty array, not null, so a null here always means failure.
  jobjectArray txt = t ? byte_arrays(env, s.txt, static_cast<jsize>(s.txt ? s.txt_count : 0)) : nullptr;
  jintArray n = txt ? env->NewIntArray(kNumbers) : nullptr;
  if (n) {
    env->SetIntArrayRegion(n, 0, kNumbers, numbers);
    speaker = env->CallStaticObjectMethod(g_speaker_class, g_from_native, t, n, txt);
  }
  // Popping frees the arrays but hands the speaker over as a new local reference in the caller's
  // frame.
  return env->PopLocalFrame(env->ExceptionCheck() ? nullptr : speaker);
}

bool register_discovery(JNIEnv *env) {
  g_speaker_class = global_class(env, "zelcast/Speaker");
  g_byte_array_class = global_class(env, "[B");
  if (!g_speaker_class || !g_byte_array_class) return false;
  g_from_native = env->GetStaticMethodID(g_speaker_class, "fromNative", "([[B[I[[B)Lzelcast/Speaker;");
  // Needed only to look up the method, so a local reference will do.
  jclass browser = env->FindClass("zelcast/Browser$Core");
  if (!g_from_native || !browser) return false;
  g_browser_dispatch = env->GetMethodID(browser, "dispatch", "(ILzelcast/Speaker;)V");
  env->DeleteLocalRef(browser);
  const JNINativeMethod browser_methods[] = {
      ZEL_NATIVE("nativeStart", "(Lzelcast/Browser$Core;[I)J", native_browse_start),
      ZEL_NATIVE("nativeStop", "(JZ)V", native_browse_stop),
  };
  const JNINativeMethod discovery_methods[] = {
      ZEL_NATIVE("nativeScan", "(I[I)[Lzelcast/Speaker;", native_scan),
      ZEL_NATIVE("nativeSetInterface", "([B)I", native_set_interface),
  };
  const JNINativeMethod speaker_methods[] = {
      ZEL_NATIVE("nativePlayable", "([[B[I[[B)I", native_playable),
  };
  // The counts must equal the lengths of the tables above: too small leaves a Java native unbound,
  // too large reads past the table.
  return g_browser_dispatch && register_natives(env, "zelcast/Browser", browser_methods, 2) &&
         register_natives(env, "zelcast/Discovery", discovery_methods, 2) &&
         register_natives(env, "zelcast/Speaker", speaker_methods, 1);
}

} // namespace zel::jni
