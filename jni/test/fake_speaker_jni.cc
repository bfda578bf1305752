// Test hook for the Java tests: the tests' fake speaker (tests/support) behind
// the natives of zelcast.FakeSpeaker, in a library of its own that only the
// tests load.
#include <jni.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_speaker.h"
#include "tests/support/test_keys.h"

namespace {

using std::chrono::milliseconds;
using zel::test::FakeSpeaker;

// The handle is the object's own address, as start() returned it. Nothing checks it here, so a
// zero handle, or one already given to close_speaker(), must not reach the natives that use it.
FakeSpeaker *speaker(jlong h) {
  return reinterpret_cast<FakeSpeaker *>(static_cast<intptr_t>(h));
}

// Copies the Java string, so the result stays valid after the VM's characters are released. Null
// gives an empty text, and so does a failed GetStringUTFChars, which then leaves its exception
// pending.
std::string text(JNIEnv *env, jstring s) {
  if (!s) return {};
  const char *chars = env->GetStringUTFChars(s, nullptr);
  std::string out = chars ? chars : "";
  if (chars) env->ReleaseStringUTFChars(s, chars);
  return out;
}

// The caller owns the new object through the returned number; only close_speaker() deletes it.
jlong start(JNIEnv *, jclass) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(new FakeSpeaker()));
}
void close_speaker(JNIEnv *, jclass, jlong h) {
  delete speaker(h);
}
jint rtsp_port(JNIEnv *, jclass, jlong h) {
  return speaker(h)->rtsp_port();
}

void set_status(JNIEnv *env, jclass, jlong h, jstring method, jint status) {
  speaker(h)->set_status(text(env, method), status);
}

void set_silent(JNIEnv *env, jclass, jlong h, jstring method, jboolean silent) {
  speaker(h)->set_silent(text(env, method), silent);
}

// Answers every request whose Authorization header is not `expected` with a
// 401 and a Basic challenge.
void require_authorization(JNIEnv *env, jclass, jlong h, jstring expected) {
  // The lambda holds its own copy of the expected text, because it runs for requests that arrive
  // after this call has returned, when the `expected` reference is no longer valid.
  speaker(h)->set_reply_override(
      [want = text(env, expected)](const zel::test::RecordedRequest &r) -> std::optional<std::string> {
        if (r.header("Authorization") == want) return std::nullopt;
        // RTSP pairs replies with requests by CSeq, so the request's number is echoed; the empty
        // line ends the headers.
        return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + r.header("CSeq") +
               "\r\nWWW-Authenticate: Basic realm=\"speaker\"\r\n\r\n";
      });
}

void drop_connection(JNIEnv *, jclass, jlong h) {
  speaker(h)->drop_connection();
}

void keep_no_audio(JNIEnv *, jclass, jlong h) {
  speaker(h)->set_keep_audio(false, false);
}

jboolean wait_for(JNIEnv *env, jclass, jlong h, jstring method, jint count, jint ms) {
  // `count` must not be negative: the cast to size_t would turn -1 into the largest possible
  // count.
  return speaker(h)->wait_for(text(env, method), static_cast<size_t>(count), milliseconds(ms));
}

jboolean wait_for_audio(JNIEnv *, jclass, jlong h, jint count, jint ms) {
  return speaker(h)->wait_for_audio(static_cast<size_t>(count), milliseconds(ms));
}

jint audio_count(JNIEnv *, jclass, jlong h) {
  return static_cast<jint>(speaker(h)->audio_count());
}

jobjectArray methods(JNIEnv *env, jclass, jlong h) {
  std::vector<std::string> all = speaker(h)->methods();
  jclass string_class = env->FindClass("java/lang/String");
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(all.size()), string_class, nullptr);
  // Without an array the loop is skipped and null is returned with the VM's exception pending.
  for (size_t i = 0; out && i < all.size(); ++i) {
    jstring s = env->NewStringUTF(all[i].c_str());
    env->SetObjectArrayElement(out, static_cast<jsize>(i), s);
    // Each string's local reference is dropped once the array holds it, so a long list cannot fill
    // the local reference table.
    env->DeleteLocalRef(s);
  }
  env->DeleteLocalRef(string_class);
  return out;
}

// A header of the last request of `method`, or the body for the name ""; null
// when there is no such request or header.
jstring last_request(JNIEnv *env, jclass, jlong h, jstring method, jstring name) {
  // A null `name` becomes "" in text() and so selects the body too.
  std::string m = text(env, method), n = text(env, name);
  std::vector<zel::test::RecordedRequest> all = speaker(h)->requests();
  // Searches from the newest request back and stops at the first match of the method. If the last
  // of two SETUP requests lacks the header, the result is null even when the earlier one has it.
  for (auto r = all.rbegin(); r != all.rend(); ++r) {
    if (r->method != m) continue;
    if (n.empty()) return env->NewStringUTF(r->body.c_str());
    return r->has_header(n) ? env->NewStringUTF(r->header(n).c_str()) : nullptr;
  }
  return nullptr;
}

jstring test_key_pem(JNIEnv *env, jclass) {
  return env->NewStringUTF(zel::test::shared_rsa_key_pem().c_str());
}

// The cast to void * hides the function's type from the compiler, so each signature string must be
// kept in step with its function's parameters and return type by hand.
#define NATIVE(name, signature, fn)                                                                          \
  JNINativeMethod {                                                                                          \
    const_cast<char *>(name), const_cast<char *>(signature), reinterpret_cast<void *>(fn)                    \
  }

} // namespace

// The VM looks this function up by name when the library loads, so it needs C linkage and default
// visibility. The natives themselves have internal linkage and are reachable only through the
// table registered here.
extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
  const JNINativeMethod natives[] = {
      NATIVE("nativeStart", "()J", start),
      NATIVE("nativeClose", "(J)V", close_speaker),
      NATIVE("nativeRtspPort", "(J)I", rtsp_port),
      NATIVE("nativeSetStatus", "(JLjava/lang/String;I)V", set_status),
      NATIVE("nativeSetSilent", "(JLjava/lang/String;Z)V", set_silent),
      NATIVE("nativeDropConnection", "(J)V", drop_connection),
      NATIVE("nativeRequireAuthorization", "(JLjava/lang/String;)V", require_authorization),
      NATIVE("nativeKeepNoAudio", "(J)V", keep_no_audio),
      NATIVE("nativeWaitFor", "(JLjava/lang/String;II)Z", wait_for),
      NATIVE("nativeWaitForAudio", "(JII)Z", wait_for_audio),
      NATIVE("nativeAudioCount", "(J)I", audio_count),
      NATIVE("nativeMethods", "(J)[Ljava/lang/String;", methods),
      NATIVE("nativeLastRequest", "(JLjava/lang/String;Ljava/lang/String;)Ljava/lang/String;", last_request),
      NATIVE("nativeTestKeyPem", "()Ljava/lang/String;", test_key_pem),
  };
  jclass cls = env->FindClass("zelcast/FakeSpeaker");
  // A missing class or a table entry without a matching native method makes loading the library
  // fail, rather than a later call.
  if (!cls || env->RegisterNatives(cls, natives, static_cast<jint>(sizeof natives / sizeof natives[0])) != 0)
    return JNI_ERR;
  env->DeleteLocalRef(cls);
  return JNI_VERSION_1_6;
}
