// The natives of zelcast.AudioStream: a stream of PCM that the application
// writes (the C calls zelcast_stream_*). A direct ByteBuffer is written from
// its own memory without a copy; arrays are copied out of the VM first, so
// that a write waiting for room never holds the VM's arrays.
#include <jni.h>

#include <zelcast/zelcast.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "jni/jni_env.h"

namespace zel::jni {
namespace {

// The Java side keeps the stream as a plain number, the pointer widened to 64 bits by native_new.
// Nothing here checks it, so a negative result of native_new must never come back as a handle.
zelcast_stream *stream_of(jlong handle) {
  return reinterpret_cast<zelcast_stream *>(static_cast<intptr_t>(handle));
}

// Written frames, or a negative result code.
jint written_or_error(uint32_t r, uint32_t written) {
  return r == ZELCAST_OK ? static_cast<jint>(written) : -static_cast<jint>(r);
}

jlong native_new(JNIEnv *, jclass, jint format, jint rate, jint channels, jint buffer_ms) {
  zelcast_stream *s = nullptr;
  const uint32_t r =
      zelcast_stream_new(static_cast<uint32_t>(format), static_cast<uint32_t>(rate),
                         static_cast<uint32_t>(channels), static_cast<uint32_t>(buffer_ms), &s);
  // One jlong carries both outcomes, so the caller has to test the sign before keeping it as a
  // handle: an error code of 3 would arrive as -3.
  return r == ZELCAST_OK ? static_cast<jlong>(reinterpret_cast<intptr_t>(s)) : -static_cast<jlong>(r);
}

void native_release(JNIEnv *, jclass, jlong h) {
  zelcast_stream_release(stream_of(h));
}

// Writes `bytes` bytes at `address` (whole frames of `frame_bytes`).
jint write_bytes(jlong h, const void *address, jlong bytes, jint frame_bytes, jint timeout_ms) {
  // Must come before the division below, which a frame size of zero would break.
  if (frame_bytes <= 0 || bytes < 0) return -static_cast<jint>(ZELCAST_ERR_INVALID_ARGUMENT);
  uint32_t written = 0;
  // The division drops a trailing partial frame: 10 bytes at 4 bytes a frame hand over 2 frames
  // and leave 2 bytes unwritten. The clamp is done in 64 bits, before the narrowing, so a huge
  // count cannot wrap to a small one.
  const auto frames = static_cast<uint32_t>(std::min<jlong>(bytes / frame_bytes, UINT32_MAX));
  const uint32_t r =
      zelcast_stream_write(stream_of(h), address, frames, static_cast<uint32_t>(timeout_ms), &written);
  return written_or_error(r, written);
}

jint native_write_direct(JNIEnv *env, jclass, jlong h, jobject buffer, jint offset, jint bytes,
                         jint frame_bytes, jint timeout_ms) {
  auto *base = static_cast<uint8_t *>(env->GetDirectBufferAddress(buffer));
  // The address is null for a buffer that is not direct. The sum is made in 64 bits because two
  // large jints could overflow and slip past the capacity test. The offset counts from the start
  // of the buffer; its position is not consulted.
  if (!base || offset < 0 || bytes < 0 || env->GetDirectBufferCapacity(buffer) < jlong{offset} + bytes)
    return -static_cast<jint>(ZELCAST_ERR_INVALID_ARGUMENT);
  return write_bytes(h, base + offset, bytes, frame_bytes, timeout_ms);
}

template <class T, class Array, class Get>
jint write_array(JNIEnv *env, jlong h, Array array, jint offset, jint count, jint frame_bytes,
                 jint timeout_ms, Get get) {
  // Subtracting cannot overflow once offset is known not to be negative, whereas offset + count
  // could. With a length of 10, an offset of 8 and a count of 4, 2 < 4 rejects the call.
  if (offset < 0 || count < 0 || env->GetArrayLength(array) - offset < count)
    return -static_cast<jint>(ZELCAST_ERR_INVALID_ARGUMENT);
  try {
    // Offset and count are in elements of T, while frame_bytes stays in bytes. This allocation can
    // throw, and a C++ exception must not leave a native method, hence the catch below.
    std::vector<T> copy(static_cast<size_t>(count));
    (env->*get)(array, offset, count, copy.data());
    // Widened before multiplying: 600,000,000 floats are 2,400,000,000 bytes, more than a jint
    // holds.
    return write_bytes(h, copy.data(), jlong{count} * jlong{sizeof(T)}, frame_bytes, timeout_ms);
  } catch (...) {
    return -static_cast<jint>(ZELCAST_ERR_NO_MEMORY);
  }
}

jint native_write_bytes(JNIEnv *env, jclass, jlong h, jbyteArray a, jint offset, jint count, jint frame_bytes,
                        jint timeout_ms) {
  return write_array<jbyte>(env, h, a, offset, count, frame_bytes, timeout_ms, &JNIEnv::GetByteArrayRegion);
}
jint native_write_shorts(JNIEnv *env, jclass, jlong h, jshortArray a, jint offset, jint count,
                         jint frame_bytes, jint timeout_ms) {
  return write_array<jshort>(env, h, a, offset, count, frame_bytes, timeout_ms, &JNIEnv::GetShortArrayRegion);
}
jint native_write_floats(JNIEnv *env, jclass, jlong h, jfloatArray a, jint offset, jint count,
                         jint frame_bytes, jint timeout_ms) {
  return write_array<jfloat>(env, h, a, offset, count, frame_bytes, timeout_ms, &JNIEnv::GetFloatArrayRegion);
}

// Unlike the writes, this returns the result code as it is, not negated, since there is no count
// to tell it from.
jint native_drain(JNIEnv *, jclass, jlong h) {
  return static_cast<jint>(zelcast_stream_drain(stream_of(h)));
}
jint native_flush(JNIEnv *, jclass, jlong h) {
  return static_cast<jint>(zelcast_stream_flush(stream_of(h)));
}

// state: [buffered, capacity, written, sent, underruns, in underrun, underrun frames, drained]
jint native_get_state(JNIEnv *env, jclass, jlong h, jlongArray out) {
  zelcast_stream_state st{};
  const uint32_t r = zelcast_stream_get_state(stream_of(h), &st);
  // On failure the Java array is left untouched.
  if (r != ZELCAST_OK) return static_cast<jint>(r);
  const jlong v[8] = {st.buffered_frames, st.capacity_frames, st.written_frames,  st.sent_frames,
                      st.underruns,       st.in_underrun,     st.underrun_frames, st.drained};
  // Needs an array of at least 8 elements; a shorter one leaves an ArrayIndexOutOfBoundsException
  // pending.
  env->SetLongArrayRegion(out, 0, 8, v);
  return static_cast<jint>(ZELCAST_OK);
}

} // namespace

// Each descriptor must match both the Java declaration and the C++ parameters after the JNIEnv and
// jclass, or registration or the calls break.
bool register_stream(JNIEnv *env) {
  const JNINativeMethod methods[] = {
      ZEL_NATIVE("nativeNew", "(IIII)J", native_new),
      ZEL_NATIVE("nativeRelease", "(J)V", native_release),
      ZEL_NATIVE("nativeWriteDirect", "(JLjava/nio/ByteBuffer;IIII)I", native_write_direct),
      ZEL_NATIVE("nativeWriteBytes", "(J[BIIII)I", native_write_bytes),
      ZEL_NATIVE("nativeWriteShorts", "(J[SIIII)I", native_write_shorts),
      ZEL_NATIVE("nativeWriteFloats", "(J[FIIII)I", native_write_floats),
      ZEL_NATIVE("nativeDrain", "(J)I", native_drain),
      ZEL_NATIVE("nativeFlush", "(J)I", native_flush),
      ZEL_NATIVE("nativeGetState", "(J[J)I", native_get_state),
  };
  jclass cls = env->FindClass("zelcast/AudioStream");
  if (!cls) return false;
  const bool ok =
      env->RegisterNatives(cls, methods, static_cast<jint>(sizeof methods / sizeof methods[0])) == 0;
  env->DeleteLocalRef(cls);
  return ok;
}

} // namespace zel::jni
