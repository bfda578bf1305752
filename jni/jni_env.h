// The JNI layer's link to the Java VM: the VM handle kept at load time,
// environments for the library's own threads (attached once, detached when
// the thread ends), global references counted, and the layer's log.
#pragma once

#include <jni.h>

#include <zelcast/zelcast.h>

#include <cstdint>
#include <vector>

namespace zel::jni {

// Keeps the VM and makes the thread-exit hook; false when the hook cannot be
// had (the library then refuses to load).
bool init(JavaVM *vm) noexcept;

// The calling thread's environment. A thread the VM does not know (one of the
// library's) is attached on its first call, as a daemon named
// "zelcast-event", and detached by a thread-exit hook when it ends; threads
// the VM started, or that others attached, are left as they are. Null when
// the thread cannot be attached.
JNIEnv *env_for_this_thread() noexcept;

// Global references made and deleted through these are counted, so tests can
// see that closing a client leaves none behind.
jobject new_global(JNIEnv *env, jobject obj) noexcept;
void delete_global(JNIEnv *env, jobject obj) noexcept;
jint live_globals() noexcept;

// Logs and clears the pending Java exception, if any, naming where it came
// from. Returns true when there was one.
bool clear_exception(JNIEnv *env, const char *where) noexcept;

// One warning line of the layer's own, through the library's log like
// every other line (log_jni.cc): to the Java log listener when one is set,
// else the library's default output, filtered by the level set.
void log_warning(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));

// A copy of a Java byte array that ends in a zero (Java makes sure it
// does), or no text for null.
class Text {
public:
  Text(JNIEnv *env, jbyteArray bytes) {
    if (!bytes) return;
    jsize n = env->GetArrayLength(bytes);
    data_.resize(static_cast<size_t>(n) + 1, 0);
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(data_.data()));
  }
  const char *get() const { return data_.empty() ? nullptr : data_.data(); }
  // Overwrites the copy (a password), so it does not stay in freed memory;
  // volatile, so the compiler keeps the stores.
  void wipe() noexcept {
    volatile char *p = data_.data();
    for (size_t i = 0; i < data_.size(); ++i)
      p[i] = 0;
  }

private:
  std::vector<char> data_;
};

// A new byte array holding `text` without its zero, or null for no text (or
// when the VM has no memory for it: an exception is then pending).
jbyteArray to_bytes(JNIEnv *env, const char *text) noexcept;

// Each file of the layer registers the natives of its classes at load time.
bool register_client(JNIEnv *env);
bool register_discovery(JNIEnv *env);
bool register_log(JNIEnv *env);
bool register_group(JNIEnv *env);
bool register_stream(JNIEnv *env);

// The C client of a Java client's handle (client_jni.cc).
zelcast_client *client_of_handle(jlong handle) noexcept;

// Log lines of the layer's own, as the library's log listener gets them
// (level 1 error to 4 debug): to the Java listener or the default output.
void log_line(uint32_t level, const char *line) noexcept;

} // namespace zel::jni

// An entry of a RegisterNatives table.
#define ZEL_NATIVE(name, signature, fn)                                                                      \
  JNINativeMethod {                                                                                          \
    const_cast<char *>(name), const_cast<char *>(signature), reinterpret_cast<void *>(fn)                    \
  }
