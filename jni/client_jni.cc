// The native half of the Java package: the natives of zelcast.Client, which
// map one to one onto the C calls, and the event bridge from the library's
// threads to the Java client. Texts cross as byte arrays of UTF-8 (Java adds
// and checks the terminating zero), so no text depends on the VM's modified
// UTF-8.
#include <jni.h>

#include <zelcast/zelcast.h>

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jni/jni_env.h"
#include "jni/speaker_info.h"

namespace zel::jni {
namespace {

constexpr const char *kClientClass = "zelcast/Client";
constexpr const char *kCoreClass = "zelcast/Client$Core";
jmethodID g_dispatch = nullptr;

// What a Java client's handle points to: the C client and a global reference
// to the Java object that receives its events (the client's core, which
// does not hold the client: a client dropped without close can be found
// unreachable). It lives until the library has freed the C client, so an
// event in progress after the last release still finds it.
struct Peer {
  zelcast_client *client;
  jobject java_client;
};

// The C client has been freed and no listener call of it is left: the
// peer and its reference go, on whichever thread finished the release.
void on_released(void *data) {
  auto *peer = static_cast<Peer *>(data);
  if (JNIEnv *env = env_for_this_thread()) {
    delete_global(env, peer->java_client);
  } else {
    log_warning("a released client's Java object could not be let go: no VM for this thread");
  }
  delete peer;
}

// Ends the calls in flight on another thread: a disconnect from a thread
// of its own, which ends their waits at once and then waits for them, so
// the caller does not. It holds a reference of its own meanwhile.
void *abort_thread(void *data) {
  auto *client = static_cast<zelcast_client *>(data);
  zelcast_client_disconnect(client);
  zelcast_client_release(client);
  return nullptr;
}

Peer *peer_of(jlong handle) {
  return reinterpret_cast<Peer *>(static_cast<intptr_t>(handle));
}
zelcast_client *client_of(jlong handle) {
  return peer_of(handle)->client;
}
jint result(uint32_t code) {
  return static_cast<jint>(code);
}

// Runs a native that copies its arguments: a copy that cannot be allocated
// is ZELCAST_ERR_NO_MEMORY, and no C++ exception reaches the VM.
template <class F> jint copying(F call) noexcept {
  try {
    return call();
  } catch (...) {
    return result(ZELCAST_ERR_NO_MEMORY);
  }
}

// Every event of every client passes here, on whichever library thread
// raised it. The local frame frees every reference made for the call, so a
// thread that never returns to Java (a remote-control connection serving
// thousands of events) keeps none of them.
void on_event(zelcast_client *, uint32_t event, const char *text1, const char *text2, void *data) {
  auto *peer = static_cast<Peer *>(data);
  if (!peer) return; // the listener was being cleared while this event was raised
  JNIEnv *env = env_for_this_thread();
  if (!env) return;
  if (env->PushLocalFrame(4) != 0) {
    clear_exception(env, "making room for an event");
    return;
  }
  jbyteArray b1 = to_bytes(env, text1);
  jbyteArray b2 = b1 || !text1 ? to_bytes(env, text2) : nullptr;
  // The volume read exactly as the library stored it.
  float volume = event == ZELCAST_EVENT_VOLUME && text1 ? std::strtof(text1, nullptr) : 0.0f;
  if (!env->ExceptionCheck())
    env->CallVoidMethod(peer->java_client, g_dispatch, static_cast<jint>(event), b1, b2, volume);
  clear_exception(env, "the event listener");
  env->PopLocalFrame(nullptr);
}

jlong native_new(JNIEnv *env, jclass, jobject java_client) {
  auto *peer = new (std::nothrow) Peer{nullptr, nullptr};
  if (!peer) return 0;
  peer->client = zelcast_client_new();
  peer->java_client = peer->client ? new_global(env, java_client) : nullptr;
  if (!peer->java_client) {
    zelcast_client_release(peer->client);
    delete peer;
    return 0;
  }
  zelcast_client_set_event_listener(peer->client, on_event, peer);
  zelcast_client_set_release_listener(peer->client, on_released, peer);
  return static_cast<jlong>(reinterpret_cast<intptr_t>(peer));
}

// Java calls this once, with no other call of the client running (perhaps
// inside one of its events). The release returns at once; the library
// frees the client, and on_released the peer, once every listener call
// has returned. The handle is not used again.
void native_close(JNIEnv *, jclass, jlong handle) {
  zelcast_client_release(peer_of(handle)->client);
}

// Ends the waits of the calls in flight at once (they return
// ZELCAST_ERR_ABORTED) and leaves the client disconnected; returns at once.
void native_abort(JNIEnv *, jclass, jlong handle) {
  zelcast_client *client = zelcast_client_clone(client_of(handle));
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                 pthread_create(&thread, &attr, abort_thread, client) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    log_warning("no thread to end a call in flight: it runs to its time-out");
    zelcast_client_release(client);
  }
}

jbyteArray native_get_last_error(JNIEnv *env, jclass, jlong h) {
  char text[512];
  zelcast_client_get_last_error(client_of(h), text, sizeof text);
  return text[0] ? to_bytes(env, text) : nullptr;
}

jlong native_pointer(JNIEnv *, jclass, jlong h) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(client_of(h)));
}

jint native_set_encode(JNIEnv *, jclass, jlong h, jboolean alac) {
  return result(zelcast_client_set_encode(client_of(h), alac ? 1 : 0));
}

jint native_set_encrypt(JNIEnv *, jclass, jlong h, jboolean encrypt) {
  return result(zelcast_client_set_encrypt(client_of(h), encrypt ? 1 : 0));
}

jint native_connect(JNIEnv *env, jclass, jlong h, jbyteArray host, jint port, jint timeout_ms) {
  return copying([&] {
    Text text(env, host);
    return result(zelcast_client_connect(client_of(h), text.get(), static_cast<uint16_t>(port),
                                         static_cast<uint32_t>(timeout_ms)));
  });
}

jint native_connect_speaker(JNIEnv *env, jclass, jlong h, jobjectArray texts, jintArray numbers,
                            jobjectArray txt, jint timeout_ms) {
  return copying([&] {
    SpeakerInfo speaker(env, texts, numbers, txt);
    return result(
        zelcast_client_connect_speaker(client_of(h), speaker.get(), static_cast<uint32_t>(timeout_ms)));
  });
}

jint native_set_announce_remote(JNIEnv *, jclass, jlong h, jboolean on) {
  return result(zelcast_client_set_announce_remote(client_of(h), on ? 1 : 0));
}

jint native_disconnect(JNIEnv *, jclass, jlong h) {
  return result(zelcast_client_disconnect(client_of(h)));
}

jboolean native_is_connected(JNIEnv *, jclass, jlong h) {
  return zelcast_client_isconnected(client_of(h)) ? JNI_TRUE : JNI_FALSE;
}

jint native_get_dacp_port(JNIEnv *, jclass, jlong h) {
  return zelcast_client_get_dacp_port(client_of(h));
}

jbyteArray native_get_dacp_id(JNIEnv *env, jclass, jlong h) {
  return to_bytes(env, zelcast_client_get_dacp_id(client_of(h)));
}

jint native_set_track_info(JNIEnv *env, jclass, jlong h, jbyteArray title, jbyteArray artist,
                           jbyteArray album) {
  return copying([&] {
    Text t(env, title), ar(env, artist), al(env, album);
    return result(zelcast_client_set_track_info(client_of(h), t.get(), ar.get(), al.get()));
  });
}

jint native_set_cover_artwork(JNIEnv *env, jclass, jlong h, jbyteArray jpeg) {
  return copying([&] {
    std::vector<uint8_t> bytes;
    if (jpeg) {
      bytes.resize(static_cast<size_t>(env->GetArrayLength(jpeg)));
      env->GetByteArrayRegion(jpeg, 0, static_cast<jsize>(bytes.size()),
                              reinterpret_cast<jbyte *>(bytes.data()));
    }
    return result(zelcast_client_set_cover_artwork(client_of(h), jpeg ? bytes.data() : nullptr,
                                                   static_cast<uint32_t>(bytes.size())));
  });
}

jint native_set_password(JNIEnv *env, jclass, jlong h, jbyteArray password) {
  return copying([&] {
    Text text(env, password);
    jint r = result(zelcast_client_set_password(client_of(h), text.get()));
    text.wipe();
    return r;
  });
}

// Fills texts[0..2] with the title, artist and album as UTF-8 without their
// zeros.
jint native_get_track_info(JNIEnv *env, jclass, jlong h, jobjectArray texts) {
  constexpr uint32_t kSize = 4096;
  return copying([&] {
    std::vector<char> title(kSize), artist(kSize), album(kSize);
    uint32_t r = zelcast_client_get_track_info(client_of(h), title.data(), kSize, artist.data(), kSize,
                                               album.data(), kSize);
    if (r != ZELCAST_OK) return result(r);
    const char *all[] = {title.data(), artist.data(), album.data()};
    for (jsize i = 0; i < 3; ++i) {
      jbyteArray b = to_bytes(env, all[i]);
      if (!b) return result(ZELCAST_ERR_NO_MEMORY); // the VM's OutOfMemoryError is pending
      env->SetObjectArrayElement(texts, i, b);
      env->DeleteLocalRef(b);
    }
    return result(ZELCAST_OK);
  });
}

jint native_play_audio(JNIEnv *env, jclass, jlong h, jbyteArray path, jlong start, jfloat volume) {
  return copying([&] {
    Text text(env, path);
    return result(zelcast_client_play_audio(client_of(h), text.get(), start, volume));
  });
}

jint native_play_stream(JNIEnv *, jclass, jlong h, jlong stream, jfloat volume) {
  return result(zelcast_client_play_stream(
      client_of(h), reinterpret_cast<zelcast_stream *>(static_cast<intptr_t>(stream)), volume));
}

jint native_play_fd(JNIEnv *, jclass, jlong h, jint fd, jint flags, jlong start_ms, jfloat volume) {
  return result(zelcast_client_play_fd(client_of(h), fd, static_cast<uint32_t>(flags), start_ms, volume));
}

jint native_pause(JNIEnv *, jclass, jlong h) {
  return result(zelcast_client_pause(client_of(h)));
}
jint native_resume(JNIEnv *, jclass, jlong h) {
  return result(zelcast_client_resume(client_of(h)));
}
jint native_stop(JNIEnv *, jclass, jlong h) {
  return result(zelcast_client_stop(client_of(h)));
}

jint native_set_volume(JNIEnv *, jclass, jlong h, jfloat volume) {
  return result(zelcast_client_set_volume(client_of(h), volume));
}

jint native_set_progress(JNIEnv *, jclass, jlong h, jlong seconds) {
  return result(zelcast_client_set_progress(client_of(h), seconds));
}

jlong native_get_progress(JNIEnv *, jclass, jlong h) {
  return zelcast_client_get_progress(client_of(h));
}
jlong native_get_duration(JNIEnv *, jclass, jlong h) {
  return zelcast_client_get_duration(client_of(h));
}

jint native_seek_ms(JNIEnv *, jclass, jlong h, jlong ms) {
  return result(zelcast_client_seek_ms(client_of(h), ms));
}
jlong native_get_position_ms(JNIEnv *, jclass, jlong h) {
  return zelcast_client_get_position_ms(client_of(h));
}
jlong native_get_duration_ms(JNIEnv *, jclass, jlong h) {
  return zelcast_client_get_duration_ms(client_of(h));
}
// out: {frame position, nano time}, filled also when not playing.
jint native_get_timestamp(JNIEnv *env, jclass, jlong h, jlongArray out) {
  zelcast_timestamp ts{};
  const uint32_t r = zelcast_client_get_timestamp(client_of(h), &ts);
  const jlong values[2] = {ts.frame_position, ts.nano_time};
  env->SetLongArrayRegion(out, 0, 2, values);
  return result(r);
}
jint native_set_playout_delay_ms(JNIEnv *, jclass, jlong h, jint ms) {
  return result(zelcast_client_set_playout_delay_ms(client_of(h), static_cast<uint32_t>(ms)));
}

jint native_set_key_text(JNIEnv *env, jclass, jbyteArray pem) {
  return copying([&] {
    Text text(env, pem);
    return static_cast<jint>(zelcast_set_key_text(text.get()));
  });
}

jint native_live_globals(JNIEnv *, jclass) {
  return live_globals();
}

} // namespace

zelcast_client *client_of_handle(jlong handle) noexcept {
  return client_of(handle);
}

bool register_client(JNIEnv *env) {
  const JNINativeMethod methods[] = {
      ZEL_NATIVE("nativeNew", "(Lzelcast/Client$Core;)J", native_new),
      ZEL_NATIVE("nativeClose", "(J)V", native_close),
      ZEL_NATIVE("nativeAbort", "(J)V", native_abort),
      ZEL_NATIVE("nativeGetLastError", "(J)[B", native_get_last_error),
      ZEL_NATIVE("nativePointer", "(J)J", native_pointer),
      ZEL_NATIVE("nativeSetEncode", "(JZ)I", native_set_encode),
      ZEL_NATIVE("nativeSetEncrypt", "(JZ)I", native_set_encrypt),
      ZEL_NATIVE("nativeConnect", "(J[BII)I", native_connect),
      ZEL_NATIVE("nativeConnectSpeaker", "(J[[B[I[[BI)I", native_connect_speaker),
      ZEL_NATIVE("nativeSetAnnounceRemote", "(JZ)I", native_set_announce_remote),
      ZEL_NATIVE("nativeDisconnect", "(J)I", native_disconnect),
      ZEL_NATIVE("nativeIsConnected", "(J)Z", native_is_connected),
      ZEL_NATIVE("nativeGetDacpPort", "(J)I", native_get_dacp_port),
      ZEL_NATIVE("nativeGetDacpId", "(J)[B", native_get_dacp_id),
      ZEL_NATIVE("nativeSetTrackInfo", "(J[B[B[B)I", native_set_track_info),
      ZEL_NATIVE("nativeSetCoverArtwork", "(J[B)I", native_set_cover_artwork),
      ZEL_NATIVE("nativeSetPassword", "(J[B)I", native_set_password),
      ZEL_NATIVE("nativeGetTrackInfo", "(J[[B)I", native_get_track_info),
      ZEL_NATIVE("nativePlayAudio", "(J[BJF)I", native_play_audio),
      ZEL_NATIVE("nativePlayStream", "(JJF)I", native_play_stream),
      ZEL_NATIVE("nativePlayFd", "(JIIJF)I", native_play_fd),
      ZEL_NATIVE("nativePause", "(J)I", native_pause),
      ZEL_NATIVE("nativeResume", "(J)I", native_resume),
      ZEL_NATIVE("nativeStop", "(J)I", native_stop),
      ZEL_NATIVE("nativeSetVolume", "(JF)I", native_set_volume),
      ZEL_NATIVE("nativeSetProgress", "(JJ)I", native_set_progress),
      ZEL_NATIVE("nativeGetProgress", "(J)J", native_get_progress),
      ZEL_NATIVE("nativeGetDuration", "(J)J", native_get_duration),
      ZEL_NATIVE("nativeSeekMs", "(JJ)I", native_seek_ms),
      ZEL_NATIVE("nativeGetPositionMs", "(J)J", native_get_position_ms),
      ZEL_NATIVE("nativeGetDurationMs", "(J)J", native_get_duration_ms),
      ZEL_NATIVE("nativeGetTimestamp", "(J[J)I", native_get_timestamp),
      ZEL_NATIVE("nativeSetPlayoutDelayMs", "(JI)I", native_set_playout_delay_ms),
      ZEL_NATIVE("nativeSetKeyText", "([B)I", native_set_key_text),
      ZEL_NATIVE("nativeLiveGlobalRefs", "()I", native_live_globals),
  };
  jclass core = env->FindClass(kCoreClass);
  if (!core) return false;
  g_dispatch = env->GetMethodID(core, "dispatch", "(I[B[BF)V");
  env->DeleteLocalRef(core);
  jclass cls = env->FindClass(kClientClass);
  if (!cls) return false;
  bool ok = g_dispatch &&
            env->RegisterNatives(cls, methods, static_cast<jint>(sizeof methods / sizeof methods[0])) == 0;
  env->DeleteLocalRef(cls);
  return ok;
}

} // namespace zel::jni

// Loaded by System.loadLibrary("zelcast_jni") from zelcast.Client. The
// natives are registered here, so the library exports this one name.
extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
  if (!zel::jni::init(vm) || !zel::jni::register_log(env) || !zel::jni::register_client(env) ||
      !zel::jni::register_discovery(env) || !zel::jni::register_group(env) || !zel::jni::register_stream(env))
    return JNI_ERR;
  return JNI_VERSION_1_6;
}
