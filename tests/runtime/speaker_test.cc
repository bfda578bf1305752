// The speaker record's fields and its text cut.
#include "runtime/speaker.h"

#include <gtest/gtest.h>

#include "runtime/memory.h"

namespace {

// Puts speaker records through their setters and getters and through their reference count. A new
// record reads as zero, and each value set must come back the same, except that an address is cut
// to 31 characters. The record stays usable until as many releases as references have been made.
TEST(Speaker, NewRecordIsZeroAndFieldsRoundTrip) {
  auto s = zel::Ref<zel_speaker>::adopt(zel_speaker_new());
  ASSERT_TRUE(s);
  EXPECT_STREQ(zel_speaker_get_ip(s.get()), "");
  EXPECT_EQ(zel_speaker_get_server_port(s.get()), 0);
  EXPECT_EQ(zel_speaker_get_latency(s.get()), 0u);
  EXPECT_EQ(zel_speaker_get_streaming(s.get()), 0);

  zel_speaker_set_ip(s.get(), "192.168.1.20");
  zel_speaker_set_server_port(s.get(), 6000);
  zel_speaker_set_ctrl_port(s.get(), 6001);
  // The largest 16-bit port must not come back negative or cut.
  zel_speaker_set_timing_port(s.get(), 65535);
  zel_speaker_set_latency(s.get(), 11025);
  zel_speaker_set_sample_rate(s.get(), 44100);
  zel_speaker_set_streaming(s.get(), 1);
  EXPECT_STREQ(zel_speaker_get_ip(s.get()), "192.168.1.20");
  EXPECT_EQ(zel_speaker_get_server_port(s.get()), 6000);
  EXPECT_EQ(zel_speaker_get_ctrl_port(s.get()), 6001);
  EXPECT_EQ(zel_speaker_get_timing_port(s.get()), 65535);
  EXPECT_EQ(zel_speaker_get_latency(s.get()), 11025u);
  EXPECT_EQ(zel_speaker_get_sample_rate(s.get()), 44100u);
  EXPECT_EQ(zel_speaker_get_streaming(s.get()), 1);
}

TEST(Speaker, IpKeepsAtMost31Characters) {
  auto s = zel::Ref<zel_speaker>::adopt(zel_speaker_new());
  const std::string long_ip(40, '9');
  zel_speaker_set_ip(s.get(), long_ip.c_str());
  EXPECT_EQ(std::string(zel_speaker_get_ip(s.get())), long_ip.substr(0, 31));
  // A shorter address after the long one shows that no old tail remains.
  zel_speaker_set_ip(s.get(), "10.0.0.1");
  EXPECT_STREQ(zel_speaker_get_ip(s.get()), "10.0.0.1");
}

TEST(Speaker, SharedRecordLivesUntilLastRelease) {
  zel_speaker *s = zel_speaker_new();
  ASSERT_EQ(zel_speaker_clone(s), s);
  // Clone returned the same pointer, so two references exist and this gives up one.
  zel_speaker_release(s);
  zel_speaker_set_latency(s, 5); // still owned by the clone
  EXPECT_EQ(zel_speaker_get_latency(s), 5u);
  zel_speaker_release(s);
  // With 0 the very next allocation fails, so creation returns null.
  zel::test_fail_allocations_after(0);
  EXPECT_EQ(zel_speaker_new(), nullptr);
  zel::test_fail_allocations_after(-1);
}

} // namespace
