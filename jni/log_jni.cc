// The natives of zelcast.Log: the library's log lines, and the layer's own,
// handed to the Java log listener on whichever thread wrote them. The
// layer's own lines go through the library's log like every other line, so
// there is one default output (the library's, which never waits).
#include <jni.h>

#include <zelcast/zelcast.h>

#include "jni/jni_env.h"

namespace zel::jni {
namespace {

jclass g_log_class = nullptr; // zelcast/Log, for the whole life of the library
jmethodID g_dispatch = nullptr;

// Set while this thread runs the Java listener: lines written then (by a
// call the listener makes, or about an exception it threw) go to the
// default output rather than back into the listener.
thread_local bool t_in_listener = false;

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
  if (!to_java(level, line)) zelcast_log_write_default(level, line);
}

void native_set_listener(JNIEnv *, jclass, jboolean on, jint level) {
  zelcast_set_log_listener(on ? from_library : nullptr, nullptr, static_cast<uint32_t>(level));
}

jlong native_get_dropped(JNIEnv *, jclass) {
  return static_cast<jlong>(zelcast_get_log_dropped());
}

// A line of the Java layer's own (a leak found, a listener that threw).
void native_write(JNIEnv *env, jclass, jint level, jbyteArray line) {
  try {
    Text text(env, line);
    if (text.get()) log_line(static_cast<uint32_t>(level), text.get());
  } catch (...) {
    zelcast_log_write_default(ZELCAST_LOG_WARNING, "a line of the Java layer was lost: no memory for it");
  }
}

} // namespace

void log_line(uint32_t level, const char *line) noexcept {
  // Inside the Java listener the line would come back to it.
  if (t_in_listener) {
    zelcast_log_write_default(level, line);
  } else {
    zelcast_log_write(level, line);
  }
}

bool register_log(JNIEnv *env) {
  jclass cls = env->FindClass("zelcast/Log");
  if (!cls) return false;
  g_log_class = static_cast<jclass>(env->NewGlobalRef(cls));
  g_dispatch = env->GetStaticMethodID(cls, "dispatch", "(I[B)Z");
  const JNINativeMethod methods[] = {
      ZEL_NATIVE("nativeSetListener", "(ZI)V", native_set_listener),
      ZEL_NATIVE("nativeGetDropped", "()J", native_get_dropped),
      ZEL_NATIVE("nativeWrite", "(I[B)V", native_write),
  };
  bool ok = g_log_class && g_dispatch && env->RegisterNatives(cls, methods, 3) == 0;
  env->DeleteLocalRef(cls);
  return ok;
}

} // namespace zel::jni
