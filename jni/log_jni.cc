// The natives of zelcast.Log: the library's log lines, and the layer's own,
// handed to the Java log listener on whichever thread wrote them.
#include <jni.h>

#include <zelcast/zelcast.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "jni/jni_env.h"

#ifdef __ANDROID__
#include <android/log.h>
#endif

namespace zel::jni {
namespace {

jclass g_log_class = nullptr; // zelcast/Log, for the whole life of the library
jmethodID g_dispatch = nullptr;

// The layer's own lines take this shared while they reach Java; a new
// setting takes it exclusively, as the library does for its lines, so no
// line reaches the old listener once the setter has returned.
std::shared_mutex g_mutex;
bool g_java = false;                             // a Java listener is set
std::atomic<uint32_t> g_level{ZELCAST_LOG_INFO}; // as the application set it

// Set while this thread runs the Java listener: lines written then (by a
// call the listener makes, or about an exception it threw) go to the
// default output rather than back into the listener.
thread_local bool t_in_listener = false;

void default_output(uint32_t level, const char *line) noexcept {
#ifdef __ANDROID__
  static constexpr int kPriority[] = {ANDROID_LOG_INFO, ANDROID_LOG_ERROR, ANDROID_LOG_WARN, ANDROID_LOG_INFO,
                                      ANDROID_LOG_DEBUG};
  __android_log_print(kPriority[std::min<uint32_t>(level, 4)], "libzelcast", "%s", line);
#else
  static constexpr char kLetter[] = "EEWID";
  std::fprintf(stderr, "%c/libzelcast: %s\n", kLetter[std::min<uint32_t>(level, 4)], line);
#endif
}

// Hands one line to Log.dispatch; false when it did not reach a listener.
// A pending exception of the thread (a line written inside a native call
// that is about to throw) is put aside for the call and restored after it.
bool to_java(uint32_t level, const char *line) noexcept {
  if (t_in_listener) return false;
  JNIEnv *env = env_for_this_thread();
  if (!env) return false;
  jthrowable pending = env->ExceptionOccurred();
  if (pending) env->ExceptionClear();
  bool delivered = false;
  if (env->PushLocalFrame(2) == 0) {
    if (jbyteArray bytes = to_bytes(env, line)) {
      t_in_listener = true;
      delivered = env->CallStaticBooleanMethod(g_log_class, g_dispatch, static_cast<jint>(level), bytes);
      clear_exception(env, "the log listener");
      t_in_listener = false;
    }
    env->PopLocalFrame(nullptr);
  }
  env->ExceptionClear(); // no memory for the frame or the text: the line goes to the default output
  if (pending) {
    env->Throw(pending);
    env->DeleteLocalRef(pending);
  }
  return delivered;
}

// The library's log listener while a Java one is set.
void from_library(uint32_t level, const char *line, void *) {
  if (!to_java(level, line)) default_output(level, line);
}

void native_set_listener(JNIEnv *, jclass, jboolean on, jint level) {
  auto l = static_cast<uint32_t>(level);
  zelcast_set_log_listener(on ? from_library : nullptr, nullptr, l);
  std::unique_lock lock(g_mutex);
  g_java = on;
  g_level.store(std::min<uint32_t>(l, ZELCAST_LOG_DEBUG), std::memory_order_relaxed);
}

jlong native_get_dropped(JNIEnv *, jclass) {
  return static_cast<jlong>(zelcast_get_log_dropped());
}

} // namespace

void log_line(uint32_t level, const char *line) noexcept {
  if (level > g_level.load(std::memory_order_relaxed)) return;
  if (!t_in_listener) {
    std::shared_lock lock(g_mutex);
    if (g_java && to_java(level, line)) return;
  }
  default_output(level, line);
}

bool register_log(JNIEnv *env) {
  jclass cls = env->FindClass("zelcast/Log");
  if (!cls) return false;
  g_log_class = static_cast<jclass>(env->NewGlobalRef(cls));
  g_dispatch = env->GetStaticMethodID(cls, "dispatch", "(I[B)Z");
  const JNINativeMethod methods[] = {
      ZEL_NATIVE("nativeSetListener", "(ZI)V", native_set_listener),
      ZEL_NATIVE("nativeGetDropped", "()J", native_get_dropped),
  };
  bool ok = g_log_class && g_dispatch && env->RegisterNatives(cls, methods, 2) == 0;
  env->DeleteLocalRef(cls);
  return ok;
}

} // namespace zel::jni
