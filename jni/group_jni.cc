// The natives of zelcast.Group: a C group whose events reach the Java
// group's core on the group's event thread, and its members, which cross as
// the handles of their Java clients.
#include <jni.h>

#include <zelcast/zelcast.h>

#include <cstdint>
#include <new>
#include <vector>

#include "jni/jni_env.h"

namespace zel::jni {
namespace {

// Set once in register_group and called by on_group_event with the event, the member's pointer and
// two byte arrays, either of which may be null.
jmethodID g_group_dispatch = nullptr;

// What a Java group's handle points to: the C group and a global reference
// to the Java object that receives its events.
struct GroupPeer {
  zelcast_group *group = nullptr;
  jobject java = nullptr;
};

// Does not check for 0, and its callers use the result at once, so the 0 of a failed native_new
// must not come back as a handle.
GroupPeer *group_of(jlong handle) {
  return reinterpret_cast<GroupPeer *>(static_cast<intptr_t>(handle));
}

zelcast_client *member_of(jlong client_handle) {
  return client_of_handle(client_handle);
}

// Identifies a member in events and in native_members. The natives that take a member expect a
// client handle for client_of_handle instead, not this value.
jlong pointer_of(zelcast_client *c) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(c));
}

// Every group event passes here, on the group's event thread; the member
// crosses as its C pointer, which the Java group maps to its client.
void on_group_event(zelcast_group *, zelcast_client *member, uint32_t event, const char *text1,
                    const char *text2, void *data) {
  auto *peer = static_cast<GroupPeer *>(data);
  JNIEnv *env = env_for_this_thread();
  if (!env) return;
  if (env->PushLocalFrame(4) != 0) {
    // A failed PushLocalFrame leaves an OutOfMemoryError pending, which has no Java caller to go
    // to on this thread.
    clear_exception(env, "making room for a group event");
    return;
  }
  jbyteArray b1 = to_bytes(env, text1);
  // A null b1 means either that there was no text1 or that the VM had no memory. Only in the
  // second case is text2 skipped, since an exception is then pending. With text1 null and text2
  // "x", b2 is still made.
  jbyteArray b2 = b1 || !text1 ? to_bytes(env, text2) : nullptr;
  if (!env->ExceptionCheck())
    env->CallVoidMethod(peer->java, g_group_dispatch, static_cast<jint>(event), pointer_of(member), b1, b2);
  // Handles an exception from the listener and one from making the arrays, in which case the
  // listener was not called.
  clear_exception(env, "the group listener");
  env->PopLocalFrame(nullptr);
}

jlong native_new(JNIEnv *env, jclass, jobject java) {
  auto *peer = new (std::nothrow) GroupPeer;
  if (!peer) return 0;
  peer->group = zelcast_group_new();
  // Stays null when the group could not be made, so the one check below covers both failures.
  peer->java = peer->group ? new_global(env, java) : nullptr;
  if (!peer->java) {
    zelcast_group_release(peer->group);
    delete peer;
    return 0;
  }
  // Installed last, when the peer is complete, because on_group_event uses peer->java without
  // checking it.
  zelcast_group_set_event_listener(peer->group, on_group_event, peer);
  return static_cast<jlong>(reinterpret_cast<intptr_t>(peer));
}

// Java calls this once, never inside a listener: after the release no
// event can reach the peer.
void native_release(JNIEnv *env, jclass, jlong handle) {
  GroupPeer *peer = group_of(handle);
  // Goes first: until it returns, an event may still be using the reference and the peer deleted
  // below.
  zelcast_group_release(peer->group);
  delete_global(env, peer->java);
  delete peer;
}

jint native_add(JNIEnv *, jclass, jlong h, jlong client) {
  return static_cast<jint>(zelcast_group_add(group_of(h)->group, member_of(client)));
}

jint native_remove(JNIEnv *, jclass, jlong h, jlong client) {
  return static_cast<jint>(zelcast_group_remove(group_of(h)->group, member_of(client)));
}

jint native_set_offset(JNIEnv *, jclass, jlong h, jlong client, jint us) {
  return static_cast<jint>(zelcast_group_set_member_offset(group_of(h)->group, member_of(client), us));
}

// The members' C pointers, in the order they were added.
jlongArray native_members(JNIEnv *env, jclass, jlong h) {
  uint32_t count = 0;
  // With no buffer and a capacity of 0, this call only asks for the count.
  if (zelcast_group_get_members(group_of(h)->group, nullptr, 0, &count) != ZELCAST_OK) return nullptr;
  try {
    std::vector<zelcast_client *> members(count);
    if (zelcast_group_get_members(group_of(h)->group, members.data(), count, &count) != ZELCAST_OK)
      return nullptr;
    // The group may change between the two calls. If the first reported 3 members and the second
    // 2, the unused third entry is dropped and Java does not get a 0 for it.
    if (count < members.size()) members.resize(count);
    // Copied one by one because a pointer may be narrower than the 64 bits of a jlong.
    std::vector<jlong> out;
    for (zelcast_client *m : members)
      out.push_back(pointer_of(m));
    jlongArray array = env->NewLongArray(static_cast<jsize>(out.size()));
    if (array) env->SetLongArrayRegion(array, 0, static_cast<jsize>(out.size()), out.data());
    return array;
  } catch (...) {
    // Allocation failures end here, so that no C++ exception crosses into the VM; Java sees the
    // same null as for a failed library call.
    return nullptr;
  }
}

jint native_play_audio(JNIEnv *env, jclass, jlong h, jbyteArray path, jlong start, jfloat volume) {
  try {
    // The copy lives until the library call below has returned; a null path is passed on as a null
    // pointer.
    Text text(env, path);
    return static_cast<jint>(zelcast_group_play_audio(group_of(h)->group, text.get(), start, volume));
  } catch (...) {
    return static_cast<jint>(ZELCAST_ERR_NO_MEMORY);
  }
}

jint native_pause(JNIEnv *, jclass, jlong h) {
  return static_cast<jint>(zelcast_group_pause(group_of(h)->group));
}
jint native_resume(JNIEnv *, jclass, jlong h) {
  return static_cast<jint>(zelcast_group_resume(group_of(h)->group));
}
jint native_stop(JNIEnv *, jclass, jlong h) {
  return static_cast<jint>(zelcast_group_stop(group_of(h)->group));
}
jint native_seek(JNIEnv *, jclass, jlong h, jlong seconds) {
  return static_cast<jint>(zelcast_group_set_progress(group_of(h)->group, seconds));
}
// This and the other progress, position and duration getters return the library's value as it is,
// with no separate result code.
jlong native_get_progress(JNIEnv *, jclass, jlong h) {
  return zelcast_group_get_progress(group_of(h)->group);
}
jlong native_get_duration(JNIEnv *, jclass, jlong h) {
  return zelcast_group_get_duration(group_of(h)->group);
}

jint native_seek_ms(JNIEnv *, jclass, jlong h, jlong ms) {
  return static_cast<jint>(zelcast_group_seek_ms(group_of(h)->group, ms));
}
jlong native_get_position_ms(JNIEnv *, jclass, jlong h) {
  return zelcast_group_get_position_ms(group_of(h)->group);
}
jlong native_get_duration_ms(JNIEnv *, jclass, jlong h) {
  return zelcast_group_get_duration_ms(group_of(h)->group);
}
// out: {frame position, nano time}, filled also when not playing.
jint native_get_timestamp(JNIEnv *env, jclass, jlong h, jlongArray out) {
  // Zeroed, so Java gets {0, 0} if the call below writes nothing.
  zelcast_timestamp ts{};
  const uint32_t r = zelcast_group_get_timestamp(group_of(h)->group, &ts);
  const jlong values[2] = {ts.frame_position, ts.nano_time};
  // `out` needs room for two elements; otherwise the VM raises an exception and copies nothing.
  env->SetLongArrayRegion(out, 0, 2, values);
  return static_cast<jint>(r);
}
jint native_set_playout_delay_ms(JNIEnv *, jclass, jlong h, jint ms) {
  return static_cast<jint>(zelcast_group_set_playout_delay_ms(group_of(h)->group, static_cast<uint32_t>(ms)));
}

} // namespace

bool register_group(JNIEnv *env) {
  jclass core = env->FindClass("zelcast/Group$Core");
  if (!core) return false;
  g_group_dispatch = env->GetMethodID(core, "dispatch", "(IJ[B[B)V");
  env->DeleteLocalRef(core);
  // ZEL_NATIVE casts each function to void *, so the compiler cannot check a signature against it.
  // They have to be matched by hand: "(J[BJF)I" stands for the jlong, jbyteArray, jlong and jfloat
  // of native_play_audio and its jint result.
  const JNINativeMethod methods[] = {
      ZEL_NATIVE("nativeNew", "(Lzelcast/Group$Core;)J", native_new),
      ZEL_NATIVE("nativeRelease", "(J)V", native_release),
      ZEL_NATIVE("nativeAdd", "(JJ)I", native_add),
      ZEL_NATIVE("nativeRemove", "(JJ)I", native_remove),
      ZEL_NATIVE("nativeSetOffset", "(JJI)I", native_set_offset),
      ZEL_NATIVE("nativeMembers", "(J)[J", native_members),
      ZEL_NATIVE("nativePlayAudio", "(J[BJF)I", native_play_audio),
      ZEL_NATIVE("nativePause", "(J)I", native_pause),
      ZEL_NATIVE("nativeResume", "(J)I", native_resume),
      ZEL_NATIVE("nativeStop", "(J)I", native_stop),
      ZEL_NATIVE("nativeSeek", "(JJ)I", native_seek),
      ZEL_NATIVE("nativeGetProgress", "(J)J", native_get_progress),
      ZEL_NATIVE("nativeGetDuration", "(J)J", native_get_duration),
      ZEL_NATIVE("nativeSeekMs", "(JJ)I", native_seek_ms),
      ZEL_NATIVE("nativeGetPositionMs", "(J)J", native_get_position_ms),
      ZEL_NATIVE("nativeGetDurationMs", "(J)J", native_get_duration_ms),
      ZEL_NATIVE("nativeGetTimestamp", "(J[J)I", native_get_timestamp),
      ZEL_NATIVE("nativeSetPlayoutDelayMs", "(JI)I", native_set_playout_delay_ms),
  };
  jclass cls = env->FindClass("zelcast/Group");
  if (!cls) return false;
  // The count comes from the table, so a new entry needs no other change here. Registration goes
  // to zelcast/Group, while the events go to its Core class.
  bool ok = g_group_dispatch &&
            env->RegisterNatives(cls, methods, static_cast<jint>(sizeof methods / sizeof methods[0])) == 0;
  env->DeleteLocalRef(cls);
  return ok;
}

} // namespace zel::jni
