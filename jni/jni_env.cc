// Environments for library threads that call into Java. Attaching is costly
// and a thread attached for each event would leave the VM creating and
// dropping a java.lang.Thread every time, so a thread is attached once, on
// its first event, and a pthread key's destructor detaches it as it ends.
#include "jni/jni_env.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <zelcast/zelcast.h>

namespace zel::jni {
namespace {

JavaVM *g_vm = nullptr;
pthread_key_t g_detach_key;
jmethodID g_to_string = nullptr;
std::atomic<jint> g_globals{0};

// Runs as an attached library thread ends: its value is the VM.
void detach_thread(void *vm) {
  static_cast<JavaVM *>(vm)->DetachCurrentThread();
}

jint attach(JavaVM *vm, JNIEnv **env) {
  JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char *>("zelcast-event"), nullptr};
#ifdef __ANDROID__
  return vm->AttachCurrentThreadAsDaemon(env, &args);
#else
  return vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(env), &args);
#endif
}

// The exception's toString() into `out` (cut to fit), or a fixed text when
// that fails too. No allocation: this runs when memory may be short.
void describe(JNIEnv *env, jthrowable ex, char *out, size_t size) {
  std::snprintf(out, size, "%s", "an exception that cannot describe itself");
  auto text = static_cast<jstring>(env->CallObjectMethod(ex, g_to_string));
  if (env->ExceptionCheck() || !text) {
    env->ExceptionClear();
    return;
  }
  if (const char *chars = env->GetStringUTFChars(text, nullptr)) {
    std::snprintf(out, size, "%s", chars);
    env->ReleaseStringUTFChars(text, chars);
  } else {
    env->ExceptionClear();
  }
  env->DeleteLocalRef(text);
}

} // namespace

bool init(JavaVM *vm) noexcept {
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return false;
  jclass throwable = env->FindClass("java/lang/Throwable");
  if (!throwable) return false;
  g_to_string = env->GetMethodID(throwable, "toString", "()Ljava/lang/String;");
  env->DeleteLocalRef(throwable);
  if (!g_to_string || pthread_key_create(&g_detach_key, detach_thread) != 0) return false;
  g_vm = vm;
  return true;
}

JNIEnv *env_for_this_thread() noexcept {
  // Set while this thread is being attached: the warning below must not
  // try to reach Java (the log listener) through another attach.
  static thread_local bool attaching = false;
  JNIEnv *env = nullptr;
  jint r = g_vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6);
  if (r == JNI_OK) return env;
  if (attaching || r != JNI_EDETACHED || attach(g_vm, &env) != JNI_OK) return nullptr;
  if (pthread_setspecific(g_detach_key, g_vm) != 0) {
    // Without the hook the thread would stay attached after it ends; it is
    // detached again and this event is dropped.
    g_vm->DetachCurrentThread();
    attaching = true;
    log_warning("a library thread could not be attached for good; event dropped");
    attaching = false;
    return nullptr;
  }
  return env;
}

jobject new_global(JNIEnv *env, jobject obj) noexcept {
  jobject global = env->NewGlobalRef(obj);
  if (global) g_globals.fetch_add(1, std::memory_order_relaxed);
  return global;
}

void delete_global(JNIEnv *env, jobject obj) noexcept {
  if (!obj) return;
  env->DeleteGlobalRef(obj);
  g_globals.fetch_sub(1, std::memory_order_relaxed);
}

jint live_globals() noexcept {
  return g_globals.load(std::memory_order_relaxed);
}

bool clear_exception(JNIEnv *env, const char *where) noexcept {
  if (!env->ExceptionCheck()) return false;
  jthrowable ex = env->ExceptionOccurred();
  env->ExceptionClear();
  char text[512];
  describe(env, ex, text, sizeof text);
  env->DeleteLocalRef(ex);
  log_warning("%s threw %s; ignored", where, text);
  return true;
}

void log_warning(const char *fmt, ...) noexcept {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  log_line(ZELCAST_LOG_WARNING, line);
}

jbyteArray to_bytes(JNIEnv *env, const char *text) noexcept {
  if (!text) return nullptr;
  auto n = static_cast<jsize>(std::strlen(text));
  jbyteArray bytes = env->NewByteArray(n);
  if (bytes) env->SetByteArrayRegion(bytes, 0, n, reinterpret_cast<const jbyte *>(text));
  return bytes;
}

} // namespace zel::jni
