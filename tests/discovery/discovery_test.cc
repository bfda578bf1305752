// The public face of discovery without the network: TXT records become
// speaker fields, the playable helper's choices, and host name resolution
// of addresses and names that need no multicast.
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zel {
namespace {

// Builds parsed services by hand and checks what the public speaker functions make of them, then
// checks host name resolution from a table. The label is escaped before the service type is
// appended, so its dots stay inside the one label that is later split into device id and name.
// Some tests fill the same holder again, so the fields of the new service must replace those of
// the old.
mdns::Service service(std::vector<std::string> txt, std::string label = "5A6B7C8D9E0F@Living Room") {
  return {
      mdns::escape_label(label) + "._raop._tcp.local", "living.local", 0x0A01A8C0, 7000, std::move(txt), 2};
}

TEST(SpeakerInfo, TxtItemsBecomeFieldsAndStayAvailableRaw) {
  SpeakerHolder h;
  fill_speaker_info(
      service({"txtvers=1", "CN=0,1,2,3", "et=0,3,5", "md=0,1,2", "pw=false", "am=ShairportSync", "sr=44100",
               "ss=16", "ch=2", "tp=UDP", "flag", "cn=", "et=99"}),
      h);
  const zelcast_speaker_info &s = h.info;
  EXPECT_STREQ(s.name, "Living Room");
  EXPECT_STREQ(s.device_id, "5A6B7C8D9E0F");
  EXPECT_STREQ(s.instance, "5A6B7C8D9E0F@Living Room");
  // The service holds its address in network byte order: 0x0A01A8C0 lies in little-endian memory
  // as C0 A8 01 0A.
  EXPECT_STREQ(s.address, "192.168.1.10");
  EXPECT_STREQ(s.host, "living.local");
  EXPECT_EQ(s.port, 7000);
  EXPECT_EQ(s.interface_index, 2u);
  // Later items win: "cn=" lists nothing, "et=99" is out of range.
  EXPECT_EQ(s.codecs, 0u);
  EXPECT_EQ(s.encryption, 0u);
  // Each listed number sets the bit of that position: 0, 1 and 2 give 1 + 2 + 4 = 7.
  EXPECT_EQ(s.metadata, 0x7u);
  EXPECT_EQ(s.password, 0);
  EXPECT_STREQ(s.model, "ShairportSync");
  EXPECT_EQ(s.sample_rate, 44100u);
  EXPECT_EQ(s.sample_size, 16u);
  EXPECT_EQ(s.channels, 2u);
  EXPECT_STREQ(s.transport, "UDP");
  ASSERT_EQ(s.txt_count, 13u);
  EXPECT_STREQ(s.txt[1], "CN=0,1,2,3");
  EXPECT_STREQ(s.txt[10], "flag");

  fill_speaker_info(service({"cn=0,1", "et=1,3", "pw=true"}), h);
  EXPECT_EQ(h.info.codecs, unsigned{ZELCAST_CODEC_PCM | ZELCAST_CODEC_ALAC});
  EXPECT_EQ(h.info.encryption, unsigned{ZELCAST_ENCRYPTION_RSA | 1u << 3});
  EXPECT_EQ(h.info.password, 1);
}

TEST(SpeakerInfo, NamesWithoutOrWithSeveralAtSignsAndLongNames) {
  SpeakerHolder h;
  fill_speaker_info(service({}, "Plain name"), h);
  EXPECT_STREQ(h.info.name, "Plain name");
  EXPECT_STREQ(h.info.device_id, "");
  EXPECT_EQ(h.info.txt_count, 0u);
  // The first "@" ends the device id; the later one and the dot belong to the name.
  fill_speaker_info(service({}, "ID@Büro @ home.2"), h);
  EXPECT_STREQ(h.info.name, "Büro @ home.2");
  EXPECT_STREQ(h.info.device_id, "ID");
  // 63 bytes is the longest label DNS allows: 3 for "ID@" and 60 for the name. The 300 letters of
  // the model are cut to fit its array with the terminating zero.
  fill_speaker_info(service({"am=" + std::string(300, 'm')}, "ID@" + std::string(63 - 3, 'n')), h);
  EXPECT_EQ(std::strlen(h.info.model), sizeof h.info.model - 1);
  EXPECT_EQ(std::strlen(h.info.name), 60u);
}

TEST(SpeakerInfo, PlayableSaysWhetherAndHow) {
  struct Case {
    uint32_t codecs, encryption;
    int password;
    uint32_t result;
    int encrypt, alac;
  };
  // No encryption is chosen over RSA, and ALAC over PCM, where both are offered. A speaker that
  // lists nothing counts as playable with unencrypted ALAC, while a password refuses one whose
  // codec and encryption would do.
  const Case cases[] = {
      {ZELCAST_CODEC_PCM | ZELCAST_CODEC_ALAC, ZELCAST_ENCRYPTION_NONE | ZELCAST_ENCRYPTION_RSA, 0,
       ZELCAST_OK, 0, 1},
      {ZELCAST_CODEC_ALAC, ZELCAST_ENCRYPTION_RSA, 0, ZELCAST_OK, 1, 1},
      {ZELCAST_CODEC_PCM | ZELCAST_CODEC_AAC, ZELCAST_ENCRYPTION_NONE, 0, ZELCAST_OK, 0, 0},
      {0, 0, 0, ZELCAST_OK, 0, 1},
      {ZELCAST_CODEC_AAC | ZELCAST_CODEC_AAC_ELD, ZELCAST_ENCRYPTION_NONE, 0, ZELCAST_ERR_UNSUPPORTED, -1,
       -1},
      {ZELCAST_CODEC_ALAC, 1u << 3 | 1u << 5, 0, ZELCAST_ERR_UNSUPPORTED, -1, -1},
      {ZELCAST_CODEC_ALAC, ZELCAST_ENCRYPTION_NONE, 1, ZELCAST_ERR_UNSUPPORTED, -1, -1},
  };
  for (const Case &c : cases) {
    zelcast_speaker_info s{};
    s.codecs = c.codecs;
    s.encryption = c.encryption;
    s.password = c.password;
    // -1 is neither answer, so the refused rows also check that the outputs were left alone.
    int encrypt = -1, alac = -1;
    EXPECT_EQ(zelcast_speaker_playable(&s, &encrypt, &alac), c.result) << c.codecs << "/" << c.encryption;
    EXPECT_EQ(encrypt, c.encrypt);
    EXPECT_EQ(alac, c.alac);
  }
  EXPECT_EQ(zelcast_speaker_playable(nullptr, nullptr, nullptr), unsigned{ZELCAST_ERR_UNSUPPORTED});
}

TEST(ResolveHost, AddressesNamesAndRefusals) {
  struct Case {
    const char *host;
    uint32_t result;
    const char *address;
  };
  // IPv6 literals, in brackets or with a zone, get their own error, distinct from text that is no
  // usable name.
  const Case cases[] = {
      {"192.168.1.20", ZELCAST_OK, "192.168.1.20"},   {"localhost", ZELCAST_OK, "127.0.0.1"},
      {"::1", ZELCAST_ERR_ADDRESS_FAMILY, ""},        {"fe80::1%eth0", ZELCAST_ERR_ADDRESS_FAMILY, ""},
      {"[::1]", ZELCAST_ERR_ADDRESS_FAMILY, ""},      {"", ZELCAST_ERR_HOST_NOT_FOUND, ""},
      {"not a name", ZELCAST_ERR_HOST_NOT_FOUND, ""}, {"a..b", ZELCAST_ERR_HOST_NOT_FOUND, ""},
      {nullptr, ZELCAST_ERR_HOST_NOT_FOUND, ""},
  };
  for (const Case &c : cases) {
    // Room for the 15 characters of the longest dotted address and the terminating zero.
    char out[16] = "";
    EXPECT_EQ(resolve_ipv4(c.host, 100, out), c.result) << (c.host ? c.host : "null");
    if (c.result == ZELCAST_OK) {
      EXPECT_STREQ(out, c.address);
    }
  }
}

} // namespace
} // namespace zel
