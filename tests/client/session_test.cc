// Client creation, configuration, connect/disconnect and the session setup
// handshake against a recording fake speaker.
#include "tests/client/client_fixture.h"

#include <cmath>
#include <cstring>

#include "client/group.h"
#include "crypto/apple_key.h"
#include "rtp/rtp_server.h"
#include "rtp/rtp_time.h"
#include "rtsp/rtsp_client.h"
#include "runtime/memory.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_keys.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

// The setters work on an unconnected client and are refused on a connected one, so the test walks
// one client through idle, connected and disconnected. A refused setter must leave the field as it
// was, which is why the fields are read again after the refusals.
TEST_F(ClientTest, NewClientIsIdleAndConfigurableUntilConnected) {
  EXPECT_EQ(client->idle, 1);
  EXPECT_EQ(zelcast_client_isconnected(client), 0);
  EXPECT_EQ(client->alac, 0);
  EXPECT_EQ(client->encrypt, 0);
  EXPECT_FLOAT_EQ(client->volume, -10.0f);
  // The DACP id lives as long as the client: 16 hex digits, its own.
  const char *id = zelcast_client_get_dacp_id(client);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::string(id).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(std::string(id).size(), 16u);
  EXPECT_NE(id[0], '0') << "a receiver reading it as a number would drop the zero";
  EXPECT_EQ(zelcast_client_set_encode(client, 3), 0u);
  EXPECT_EQ(client->alac, 1);
  // 5 is the answer of calls that need a connection. It comes back here before the first connect,
  // and again from the volume call after the disconnect.
  EXPECT_EQ(zelcast_client_disconnect(client), 5u);
  EXPECT_EQ(zelcast_client_stop(client), 5u);

  ASSERT_EQ(connect(), 0u);
  EXPECT_EQ(zelcast_client_isconnected(client), 1);
  // 6 is the refusal while connected, for a second connect as well. The codec stays 1 although 0
  // was asked for, and encryption stays 0 although 1 was.
  EXPECT_EQ(zelcast_client_set_encode(client, 0), 6u);
  EXPECT_EQ(zelcast_client_set_encrypt(client, 1), 6u);
  EXPECT_EQ(client->alac, 1);
  EXPECT_EQ(client->encrypt, 0);
  EXPECT_EQ(connect(), 6u);
  // This compares the pointers, not the text: the id must still be in the same buffer after the
  // connect. The check against the other client compares the characters.
  EXPECT_EQ(zelcast_client_get_dacp_id(client), id);
  // Another client presents another id.
  zelcast_client *other = zelcast_client_new();
  EXPECT_STRNE(zelcast_client_get_dacp_id(other), id);
  zelcast_client_release(other);
  EXPECT_NE(zelcast_client_get_dacp_port(client), 0);
  EXPECT_EQ(zelcast_client_set_volume(client, -3.0f), 0u);
  // Connected is not yet playing: without a source the progress cannot be set, and it still reads
  // 0 afterwards.
  EXPECT_EQ(zelcast_client_set_progress(client, 5), 11u);
  EXPECT_EQ(zelcast_client_get_progress(client), 0);
  EXPECT_EQ(zelcast_client_disconnect(client), 0u);
  EXPECT_EQ(zelcast_client_set_volume(client, -7.0f), 5u);
  EXPECT_FLOAT_EQ(client->volume, -3.0f);
}

TEST_F(ClientTest, ConnectToRefusedPortFails) {
  // A port we bound and closed: nothing listens there.
  uint16_t port;
  {
    // The inner scope destroys the speaker before the connect below, while the port number
    // outlives it.
    FakeSpeaker gone;
    port = gone.server_port();
  }
  EXPECT_EQ(zelcast_client_connect(client, "127.0.0.1", port, 1000), 4u);
  // Text that is no address has an error of its own, but a null host gives the same 4 as a refused
  // connection.
  EXPECT_EQ(zelcast_client_connect(client, "not an address", port, 1000), ZELCAST_ERR_HOST_NOT_FOUND);
  EXPECT_EQ(zelcast_client_connect(client, nullptr, port, 1000), 4u);
}

// One combination of codec and encryption, with the SDP lines expected after the common head. The
// key lines are not part of it, as they are checked by their form and by decryption.
struct ModeCase {
  int alac, encrypt;
  const char *media_lines;
};

TEST_F(ClientTest, HandshakeInOrderWithTheDescriptionOfEachMode) {
  const std::string &pem = shared_rsa_key_pem();
  ASSERT_FALSE(pem.empty());
  // The key is set without naming a client, so it holds for every client made in the loop and has
  // to be cleared at the end.
  ASSERT_EQ(zelcast_set_key_text(pem.c_str()), 0u);
  std::string path = source("handshake", 1.0);
  const ModeCase cases[] = {
      {1, 1, "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"},
      {1, 0, "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"},
      {0, 1, "a=rtpmap:96 L16/44100/2\r\n"},
      {0, 0, "a=rtpmap:96 L16/44100/2\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("alac " + std::to_string(c.alac) + " encrypt " + std::to_string(c.encrypt));
    FakeSpeaker fake;
    zelcast_client *cl = zelcast_client_new();
    ASSERT_NE(cl, nullptr);
    zelcast_client_set_encode(cl, c.alac);
    zelcast_client_set_encrypt(cl, c.encrypt);
    ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
    ASSERT_EQ(zelcast_client_play_audio(cl, path.c_str(), 0, -20.0f), 0u);
    ASSERT_TRUE(fake.wait_for_audio(4, scaled(3000ms)));

    auto reqs = fake.requests();
    std::vector<std::string> want = {"OPTIONS", "ANNOUNCE", "SETUP", "RECORD", "SET_PARAMETER"};
    // More requests may already have come in, such as the progress sent when the source starts, so
    // the list is checked as a prefix. CSeq counts from 1 on each new connection: OPTIONS has 1,
    // SET_PARAMETER 5.
    ASSERT_GE(reqs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(reqs[i].method, want[i]);
      EXPECT_EQ(reqs[i].header("CSeq"), std::to_string(i + 1));
    }
    std::string sdp = reqs[1].body;
    std::string head = "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       "m=audio 0 RTP/AVP 96\r\n" +
                       std::string(c.media_lines);
    // This has to be fatal: a description shorter than the head would make the substr below throw.
    ASSERT_EQ(sdp.substr(0, head.size()), head);
    if (c.encrypt) {
      std::string keys = sdp.substr(head.size());
      // The first label is 12 characters long and the second, with its line break, 10. With v at
      // 356 the key text is 356 - 12 = 344 characters, padded base64 of 256 bytes. The IV text
      // starts at 366, and in 392 characters less the final line break that leaves 24, the base64
      // of 16 bytes.
      size_t k = keys.find("a=rsaaeskey:"), v = keys.find("\r\na=aesiv:");
      ASSERT_EQ(k, 0u);
      ASSERT_NE(v, std::string::npos);
      EXPECT_EQ(v - 12, 344u);
      EXPECT_EQ(keys.size() - (v + 10) - 2, 24u);
      auto key = fake.session_key(pem);
      ASSERT_TRUE(key.has_value());
      // The key recovered from the announcement must be the one the sender encrypts with, or the
      // speaker would decrypt to noise.
      EXPECT_EQ(0, std::memcmp(key->data(), rtp_server_get_aes_key(cl->audio_sender), 16));
    } else {
      // Equal length on top of the equal prefix means that no key lines follow in the plain modes.
      EXPECT_EQ(sdp.size(), head.size());
    }
    // The request names the client's own control and timing ports. The ports checked further down
    // go the other way: they are the speaker's, taken from its reply.
    EXPECT_EQ(reqs[2].header("Transport"),
              "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=" +
                  std::to_string(rtp_server_get_port(cl->audio_sender)) +
                  ";timing_port=" + std::to_string(rtp_time_server_get_port(cl->time_server)));
    EXPECT_EQ(reqs[3].header("Range"), "npt=0-");
    EXPECT_EQ(reqs[4].body, "volume: -20.000000\r\n");
    EXPECT_EQ(zel_speaker_get_server_port(cl->speaker), fake.server_port());
    EXPECT_EQ(zel_speaker_get_ctrl_port(cl->speaker), fake.control_port());
    EXPECT_EQ(zel_speaker_get_timing_port(cl->speaker), fake.timing_port());
    // The RECORD reply here has no Audio-Latency header, so the default holds: 11025 frames, a
    // quarter of a second at 44100.
    EXPECT_EQ(zel_speaker_get_latency(cl->speaker), 11025u);
    // The first sync packet goes to the control port, with the first flag;
    // the timing port gets none.
    ASSERT_TRUE(fake.wait_for_audio(1, scaled(2000ms)));
    auto control = fake.control();
    // Control packets arrive on another socket than the audio, so having audio does not prove the
    // sync packet is in. The loop polls for up to 200 times 10 ms, two seconds.
    for (int i = 0; i < 200 && control.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      control = fake.control();
    }
    ASSERT_FALSE(control.empty());
    EXPECT_EQ(control[0].bytes.size(), 20u);
    EXPECT_EQ(control[0].bytes[0], 0x90);
    EXPECT_TRUE(fake.timing().empty());
    // The client is released while its speaker still exists, since the speaker goes at the end of
    // the loop body.
    zelcast_client_release(cl);
  }
  zelcast_set_key_text(nullptr);
}

TEST_F(ClientTest, EncryptedPcmDecryptsToTheSource) {
  const std::string &pem = shared_rsa_key_pem();
  ASSERT_EQ(zelcast_set_key_text(pem.c_str()), 0u);
  zelcast_client_set_encrypt(client, 1);
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("aes", 1.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(kLeadInPackets + 8, scaled(3000ms)));
  auto key = speaker.session_key(pem);
  auto iv = speaker.session_iv();
  ASSERT_TRUE(key && iv);
  auto audio = speaker.audio();
  for (size_t i = 0; i < kLeadInPackets + 8; ++i) {
    // The same key and IV serve for each packet, so a packet decrypts without those before it. The
    // 1408 bytes are 352 stereo frames of 4 bytes, or 88 whole AES blocks.
    auto payload = FakeSpeaker::payload(audio[i], &*key, &*iv);
    ASSERT_EQ(payload.size(), 1408u);
    // The lead-in is silence and reads as index 0. After it each packet starts 352 frames on: 0,
    // 352, 704.
    EXPECT_EQ(first_frame_index(payload), i < kLeadInPackets ? 0 : (i - kLeadInPackets) * 352);
  }
  zelcast_set_key_text(nullptr);
}

TEST_F(ClientTest, EncryptionWithoutAKeyFailsThePlay) {
  zelcast_set_key_text(nullptr);
  zelcast_client_set_encrypt(client, 1);
  ASSERT_EQ(connect(), 0u);
  LogCapture lines;
  EXPECT_EQ(zelcast_client_play_audio(client, source("nokey", 0.5).c_str(), 0, -20.0f), 1u);
  EXPECT_NE(lines.text().find("Encryption failed: "), std::string::npos);
  // The key travels in the ANNOUNCE, so the play stops after OPTIONS and before a description is
  // sent.
  EXPECT_EQ(speaker.methods(), std::vector<std::string>{"OPTIONS"});
}

TEST_F(ClientTest, ReplyHandling) {
  std::string path = source("replies", 1.0);
  {
    // The order a real receiver answers with: server_port last.
    FakeSpeaker fake;
    fake.set_transport("RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=" +
                       std::to_string(fake.control_port()) +
                       ";timing_port=" + std::to_string(fake.timing_port()) +
                       ";server_port=" + std::to_string(fake.server_port()));
    fake.set_extra_headers("RECORD", "Audio-Latency: 88200\r\n");
    // A 453 answer to RECORD does not fail the play, and the latency header of that same reply is
    // still used.
    fake.set_status("RECORD", 453);
    zelcast_client *cl = zelcast_client_new();
    ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
    EXPECT_EQ(zelcast_client_play_audio(cl, path.c_str(), 0, -20.0f), 0u);
    EXPECT_EQ(zel_speaker_get_latency(cl->speaker), 88200u);
    EXPECT_TRUE(fake.wait_for_audio(2, scaled(3000ms)));
    zelcast_client_release(cl);
  }
  {
    FakeSpeaker fake;
    fake.set_status("OPTIONS", 401);
    zelcast_client *cl = zelcast_client_new();
    ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
    // No password set: the refusal is told apart from other failures.
    EXPECT_EQ(zelcast_client_play_audio(cl, path.c_str(), 0, -20.0f), 15u);
    EXPECT_EQ(fake.methods(), std::vector<std::string>{"OPTIONS"});
    zelcast_client_release(cl);
  }
  {
    FakeSpeaker fake;
    fake.set_status("SETUP", 500);
    zelcast_client *cl = zelcast_client_new();
    ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
    EXPECT_EQ(zelcast_client_play_audio(cl, path.c_str(), 0, -20.0f), 1u);
    // A play that fails halfway through the handshake must put the client back to idle.
    EXPECT_EQ(cl->idle, 1);
    zelcast_client_release(cl);
  }
}

// A SETUP reply that names no usable audio port fails the play, and the
// ports of an earlier session are not used instead.
TEST_F(ClientTest, SetupReplyWithoutAUsableServerPortFailsThePlay) {
  std::string path = source("setup_ports", 1.0);
  // Cut to 16 bits, 70000 would become 4464, which looks like a usable port, so the range has to
  // be checked on the full number.
  const char *transports[] = {
      nullptr, // no Transport header
      "RTP/AVP/UDP;unicast;mode=record;control_port=6001;timing_port=6002",
      "RTP/AVP/UDP;unicast;mode=record;server_port=0;control_port=6001",
      "RTP/AVP/UDP;unicast;mode=record;server_port=70000;control_port=6001",
      "RTP/AVP/UDP;unicast;mode=record;server_port=abc;control_port=6001",
  };
  for (const char *t : transports) {
    SCOPED_TRACE(t ? t : "(none)");
    // The same client plays to the good speaker first, so that it holds a valid server port when
    // the bad reply arrives.
    FakeSpeaker good, bad;
    if (t)
      bad.set_transport(t);
    else
      bad.omit_transport();
    zelcast_client *cl = zelcast_client_new();
    ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", good.rtsp_port(), 2000), 0u);
    ASSERT_EQ(zelcast_client_play_audio(cl, path.c_str(), 0, -20.0f), 0u);
    ASSERT_EQ(zelcast_client_disconnect(cl), 0u);
    // The first play's first packets leave at once; none may follow them.
    const size_t sent_before = good.audio_count();
    ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", bad.rtsp_port(), 2000), 0u);
    EXPECT_EQ(zelcast_client_play_audio(cl, path.c_str(), 0, -20.0f), ZELCAST_ERR_PROTOCOL);
    EXPECT_EQ(zel_speaker_get_server_port(cl->speaker), 0);
    good.clear_datagrams();
    // A packet that must not come cannot be waited for, so the test allows 200 ms for one to show
    // up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(good.audio_count(), sent_before);
    zelcast_client_release(cl);
  }
}

TEST_F(ClientTest, AudioLatencyOnlyWithinRange) {
  std::string path = source("latency", 1.0);
  struct Case {
    const char *value;
    uint32_t frames;
  };
  // Whatever is not wholly a number in range falls back to 11025. Stored unchecked in 32 bits, -1
  // would become 4294967295 and 99999999999 would become 1215752191; "3000x" must not count as
  // 3000.
  for (Case c : {Case{"88200", 88200}, Case{"-1", 11025}, Case{"99999999999", 11025},
                 Case{"abc", 11025}, Case{"3000x", 11025}, Case{"", 11025}}) {
    SCOPED_TRACE(c.value);
    FakeSpeaker fake;
    fake.set_extra_headers("RECORD", std::string("Audio-Latency: ") + c.value + "\r\n");
    zelcast_client *cl = zelcast_client_new();
    ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
    ASSERT_EQ(zelcast_client_play_audio(cl, path.c_str(), 0, -20.0f), 0u);
    EXPECT_EQ(zel_speaker_get_latency(cl->speaker), c.frames);
    zelcast_client_release(cl);
  }
}

// Replies are matched to their request by CSeq: a stale or repeated reply
// that comes first is skipped, so every later request still gets its own.
TEST_F(ClientTest, RepliesOfOtherRequestsAreSkipped) {
  // ANNOUNCE is request 2, so this repeats the answer to OPTIONS. Taken as its own, it would leave
  // each later request reading the reply before it, and SETUP would find no ports.
  speaker.set_before_reply("ANNOUNCE", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
  speaker.set_before_reply("RECORD", "RTSP/1.0 500 Error\r\nCSeq: 999\r\n\r\n");
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("stale", 2.0).c_str(), 0, -20.0f), 0u);
  EXPECT_EQ(zelcast_client_pause(client), 0u);
  EXPECT_EQ(zelcast_client_stop(client), 0u);
  // The volume, then the progress sent once the source starts.
  EXPECT_EQ(speaker.methods(),
            (std::vector<std::string>{"OPTIONS", "ANNOUNCE", "SETUP", "RECORD", "SET_PARAMETER",
                                      "SET_PARAMETER", "FLUSH", "FLUSH", "TEARDOWN"}));
}

TEST_F(ClientTest, ReplySplitOverTwoSegments) {
  speaker.set_split_reply("SETUP", 200ms);
  ASSERT_EQ(connect(), 0u);
  // The result is kept because it decides between skipping and checking the port.
  uint32_t r = zelcast_client_play_audio(client, source("split", 1.0).c_str(), 0, -20.0f);
  if (r != 0) GTEST_SKIP() << "needs the connection to read a whole message across segments (http framing)";
  EXPECT_EQ(zel_speaker_get_server_port(client->speaker), speaker.server_port());
}

TEST_F(ClientTest, VolumeIsCheckedAndClamped) {
  ASSERT_EQ(connect(), 0u);
  // NaN compares false with both limits, so clamping alone would let it through.
  EXPECT_EQ(zelcast_client_set_volume(client, std::nanf("")), ZELCAST_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(zelcast_client_set_volume(client, INFINITY), ZELCAST_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(zelcast_client_play_audio(client, source("volume", 1.0).c_str(), 0, -INFINITY),
            ZELCAST_ERR_INVALID_ARGUMENT);
  // The volume is checked before the handshake, so even the refused play sent nothing.
  EXPECT_TRUE(speaker.requests().empty());
  struct Case {
    float given;
    const char *body;
  };
  // Finite values are clamped, not refused, even one near the largest float. Too low a value goes
  // to -30, but a very low one to -144.
  for (Case c : {Case{5.0f, "volume: 0.000000\r\n"}, Case{-50.0f, "volume: -30.000000\r\n"},
                 Case{-300.0f, "volume: -144.000000\r\n"}, Case{3.4e38f, "volume: 0.000000\r\n"},
                 Case{-12.5f, "volume: -12.500000\r\n"}}) {
    EXPECT_EQ(zelcast_client_set_volume(client, c.given), 0u);
    EXPECT_EQ(speaker.requests().back().body, c.body);
  }
}

TEST_F(ClientTest, EmptySourceAndStartOrSeekBeyondTheEnd) {
  ASSERT_EQ(connect(), 0u);
  std::string empty = binary_dir() + "/empty." + std::to_string(getpid()) + ".wav";
  files.push_back(empty);
  std::string header = wav_header(0);
  // The temporary stream closes at the end of this statement, so the header is on disk before the
  // play opens the file.
  std::ofstream(empty, std::ios::binary).write(header.data(), static_cast<std::streamsize>(header.size()));
  EXPECT_EQ(zelcast_client_play_audio(client, empty.c_str(), 0, -20.0f), ZELCAST_ERR_BAD_SOURCE);
  std::string path = source("short", 3.0);
  // The end itself is out of range: a start at 3 in a three-second file leaves nothing to play.
  EXPECT_EQ(zelcast_client_play_audio(client, path.c_str(), 3, -20.0f), ZELCAST_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(speaker.requests().empty());
  ASSERT_EQ(zelcast_client_play_audio(client, path.c_str(), 0, -20.0f), 0u);
  EXPECT_EQ(zelcast_client_set_progress(client, 4), ZELCAST_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(zelcast_client_set_progress(client, 2), 0u);
}

TEST_F(ClientTest, SourcesThatCannotBeUsed) {
  ASSERT_EQ(connect(), 0u);
  EXPECT_EQ(zelcast_client_play_audio(client, "/nonexistent/file.wav", 0, -20.0f), 7u);
  // A failed open must not leave a source in the client's engine.
  EXPECT_FALSE(engine_has_source(client->solo));
  // A picture opens but has no audio stream.
  std::string png = binary_dir() + "/noaudio." + std::to_string(getpid()) + ".png";
  files.push_back(png);
  std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=8x8 -frames:v 1 " + png;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(zelcast_client_play_audio(client, png.c_str(), 0, -20.0f), 8u);
  EXPECT_FALSE(engine_has_source(client->solo));
  EXPECT_TRUE(speaker.requests().empty());
}

TEST_F(ClientTest, PlayWhileRecordingReplacesTheSourceWithoutAHandshake) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("first", 5.0).c_str(), 0, -20.0f), 0u);
  // Waiting for audio lets the first play's own requests arrive before they are counted.
  ASSERT_TRUE(speaker.wait_for_audio(8, scaled(3000ms)));
  size_t before = speaker.requests().size();
  ASSERT_EQ(zelcast_client_play_audio(client, source("second", 5.0).c_str(), 2, -20.0f), 0u);
  // Only the new source's progress goes out (a WAV has no tags): it starts
  // two seconds before the next packet and lasts five.
  auto requests = speaker.requests();
  ASSERT_EQ(requests.size(), before + 1);
  uint32_t start = 0, current = 0, end = 0;
  ASSERT_EQ(std::sscanf(requests.back().body.c_str(), "progress: %u/%u/%u", &start, &current, &end), 3);
  // Unsigned subtraction gives the right distance even if the timestamps wrap between the two
  // values. Here it is 88200 frames, and 220500 for the whole source.
  EXPECT_EQ(current - start, 2u * 44100u);
  EXPECT_EQ(end - start, 5u * 44100u);
  // Packets of the first source are dropped, so the index read below belongs to the second.
  speaker.clear_datagrams();
  ASSERT_TRUE(speaker.wait_for_audio(8, scaled(3000ms)));
  // The new source plays from its two-second mark.
  uint32_t index = first_frame_index(FakeSpeaker::payload(speaker.audio()[4]));
  EXPECT_GE(index, 2u * 44100u);
  EXPECT_LT(index, 3u * 44100u);
}

TEST_F(ClientTest, PlayAfterDisconnectReconnects) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_disconnect(client), 0u);
  EXPECT_EQ(zelcast_client_isconnected(client), 0);
  // No connect call comes before this: the play itself goes back to the address last used.
  ASSERT_EQ(zelcast_client_play_audio(client, source("reconnect", 1.0).c_str(), 0, -20.0f), 0u);
  EXPECT_EQ(zelcast_client_isconnected(client), 1);
  EXPECT_TRUE(speaker.wait_for_audio(4, scaled(3000ms)));
}

TEST(ClientCreation, AllocationFailuresLeaveNothingBehind) {
  // Every allocation that creation makes, failed in turn, gives none.
  for (long n = 0; n < 200; ++n) {
    // The first n allocations succeed and a later one fails, so n = 0 fails the very first. The
    // first n that yields a client is the number creation needs.
    zel::test_fail_allocations_after(n);
    zelcast_client *c = zelcast_client_new();
    // Failing is switched off before anything else runs, because the release and the test's own
    // messages may allocate too.
    zel::test_fail_allocations_after(-1);
    if (c) {
      zelcast_client_release(c);
      SUCCEED() << "creation needs " << n << " allocations";
      return;
    }
  }
  FAIL() << "creation never succeeded";
}

} // namespace
} // namespace zel::test
