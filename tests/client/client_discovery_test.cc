// The client's side of discovery: connecting by a found speaker (codec and
// encryption chosen for it), host names at connect, and the announcement
// setting.
#include "tests/client/client_fixture.h"

#include <cstring>

namespace zel::test {
namespace {

// Fills a discovery result by hand, so a test sets exactly what the speaker claims to offer;
// fields not named here stay zero.
zelcast_speaker_info found_at(uint16_t port, uint32_t codecs, uint32_t encryption) {
  zelcast_speaker_info s{};
  std::strcpy(s.name, "Fake");
  std::strcpy(s.address, "127.0.0.1");
  s.port = port;
  s.codecs = codecs;
  s.encryption = encryption;
  return s;
}

TEST_F(ClientTest, ConnectToAFoundSpeakerChoosesItsCodecAndEncryption) {
  // The port is that of the running fake speaker, so the refusal comes from the codec and not from
  // a failed connection; the client stays free for the connect below.
  zelcast_speaker_info aac_only = found_at(speaker.rtsp_port(), ZELCAST_CODEC_AAC, ZELCAST_ENCRYPTION_NONE);
  EXPECT_EQ(zelcast_client_connect_speaker(client, &aac_only, 2000), unsigned{ZELCAST_ERR_UNSUPPORTED});
  EXPECT_EQ(zelcast_client_isconnected(client), 0);

  zelcast_speaker_info s = found_at(speaker.rtsp_port(), ZELCAST_CODEC_PCM, ZELCAST_ENCRYPTION_RSA);
  ASSERT_EQ(zelcast_client_connect_speaker(client, &s, 2000), unsigned{ZELCAST_OK});
  EXPECT_EQ(client->alac, 0);
  EXPECT_EQ(client->encrypt, 1);
  EXPECT_EQ(zelcast_client_connect_speaker(client, &s, 2000), unsigned{ZELCAST_ERR_CONNECTED});
  // Null is answered first, even on a connected client: ZELCAST_ERR_CONNECT here, not
  // ZELCAST_ERR_CONNECTED.
  EXPECT_EQ(zelcast_client_connect_speaker(client, nullptr, 2000), unsigned{ZELCAST_ERR_CONNECT});
}

TEST_F(ClientTest, ConnectTakesHostNamesAndRefusesIpv6) {
  // Both spellings of an IPv6 address, bare and in brackets, are refused and leave the client
  // unconnected, so localhost can follow.
  EXPECT_EQ(zelcast_client_connect(client, "::1", speaker.rtsp_port(), 1000),
            unsigned{ZELCAST_ERR_ADDRESS_FAMILY});
  EXPECT_EQ(zelcast_client_connect(client, "[::1]", speaker.rtsp_port(), 1000),
            unsigned{ZELCAST_ERR_ADDRESS_FAMILY});
  ASSERT_EQ(zelcast_client_connect(client, "localhost", speaker.rtsp_port(), 2000), unsigned{ZELCAST_OK});
  // The resolved address is what a reconnect uses.
  EXPECT_STREQ(client->host, "127.0.0.1");
}

TEST_F(ClientTest, TheAnnouncementSettingIsRefusedWhileConnected) {
  EXPECT_EQ(zelcast_client_set_announce_remote(client, 0), unsigned{ZELCAST_OK});
  ASSERT_EQ(connect(), 0u);
  // The setting was turned off before the connect, so no announcer was created.
  EXPECT_EQ(client->announcer, nullptr);
  EXPECT_EQ(zelcast_client_set_announce_remote(client, 1), unsigned{ZELCAST_ERR_CONNECTED});
  // The field holds the setting inverted: the 0 above stored 1, and the refused call leaves it so.
  EXPECT_EQ(client->no_announce, 1);
  EXPECT_EQ(zelcast_client_disconnect(client), 0u);
  EXPECT_EQ(zelcast_client_set_announce_remote(client, 1), unsigned{ZELCAST_OK});
  EXPECT_EQ(zelcast_client_set_announce_remote(nullptr, 1), unsigned{ZELCAST_ERR_FAILED});
}

} // namespace
} // namespace zel::test
