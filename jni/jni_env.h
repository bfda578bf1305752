// The JNI layer's link to the Java VM: the VM handle kept at load time,
// environments for the library's own threads (attached once, detached when
// the thread ends), global references counted, and the layer's log.
#pragma once

#include <jni.h>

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

// One warning line: the Android log (tag "libzelcast") or standard error.
void log_warning(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));

} // namespace zel::jni
