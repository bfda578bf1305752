// Speakers across the JNI boundary: zelcast.Speaker holds the fields of a
// zelcast_speaker_info as arrays of texts (UTF-8) and numbers in a fixed
// order (Speaker.NAME..., Speaker.PORT...), which these two convert.
#pragma once

#include <jni.h>

#include <zelcast/zelcast.h>

#include <string>
#include <vector>

namespace zel::jni {

// A zelcast_speaker_info made from a Java speaker's arrays (as
// Speaker.nativeTexts(), nativeNumbers() and nativeTxt() give them), with the
// storage of its TXT items. Texts longer than their fields are cut. Throws
// std::bad_alloc.
class SpeakerInfo {
public:
  SpeakerInfo(JNIEnv *env, jobjectArray texts, jintArray numbers, jobjectArray txt);
  const zelcast_speaker_info *get() const { return &info_; }

private:
  zelcast_speaker_info info_{};
  std::vector<std::string> items_;
  std::vector<const char *> pointers_;
};

// A new zelcast.Speaker of `info`'s fields; null with an exception pending
// when the VM has no memory. Makes a few local references of its own and
// deletes them; the caller owns the result.
jobject speaker_to_java(JNIEnv *env, const zelcast_speaker_info &info) noexcept;

} // namespace zel::jni
