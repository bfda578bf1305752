// A client connected to a speaker found by its name follows the name: a
// speaker that announces itself somewhere else while streaming is lost as
// "moved", and the resume finds it at its new place; a speaker whose name
// is no longer announced is reconnected at its last place. Runs in a
// network namespace of its own, where a responder of the test's announces
// two fake speakers on loopback in turn (a new port stands for a new
// address).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "client/group.h"
#include "discovery/discovery.h"
#include "tests/client/client_fixture.h"
#include "tests/support/private_network.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char *kInstance = "AABBCCDDEEFF@Unit Speaker";

mdns::ServiceRecord record_at(uint16_t port) {
  return {kInstance, kSpeakerService, "unit-speaker.local", port, {"cn=0,1", "et=0"}};
}

zelcast_speaker_info found_at(uint16_t port) {
  zelcast_speaker_info s{};
  std::strcpy(s.name, "Unit Speaker");
  std::strcpy(s.instance, kInstance);
  std::strcpy(s.host, "unit-speaker.local");
  std::strcpy(s.address, "127.0.0.1");
  s.port = port;
  s.codecs = ZELCAST_CODEC_PCM;
  s.encryption = ZELCAST_ENCRYPTION_NONE;
  return s;
}

uint16_t connected_port(zelcast_client *client) {
  char address[16] = "";
  uint16_t port = 0;
  if (zelcast_client_get_speaker_address(client, address, sizeof address, &port) != ZELCAST_OK) return 0;
  return std::strcmp(address, "127.0.0.1") == 0 ? port : 0;
}

// The source frame of the last audio packet the speaker got, and of the
// first one after the lead-in.
uint32_t last_index(const FakeSpeaker &s) {
  auto audio = s.audio();
  return audio.empty() ? 0 : first_frame_index(FakeSpeaker::payload(audio.back()));
}
uint32_t first_source_index(const FakeSpeaker &s) {
  return first_frame_index(FakeSpeaker::payload(s.audio().at(kLeadInPackets)));
}

bool fail(const char *what) {
  std::fprintf(stderr, "failed: %s\n", what);
  return false;
}

size_t count_of(const FakeSpeaker &s, const char *method) {
  size_t n = 0;
  for (const auto &m : s.methods())
    n += m == method;
  return n;
}

TEST(SpeakerName, AFoundSpeakerIsFollowedToWhereItIsAnnounced) {
  const std::string wav = write_indexed_wav("followed", 30 * 44100);
  in_private_network([&] {
    FakeSpeaker first, second;
    EventLog events;
    zelcast_client *client = zelcast_client_new();
    zelcast_client_set_event_listener(client, EventLog::listener, &events);
    auto announced = std::make_unique<FakeResponder>(record_at(first.rtsp_port()));
    zelcast_speaker_info s = found_at(first.rtsp_port());
    auto check = [&]() -> bool {
      if (!announced->ok()) return fail("no responder");
      if (zelcast_client_connect_speaker(client, &s, 2000) != ZELCAST_OK) return fail("connect");
      if (connected_port(client) != first.rtsp_port()) return fail("first address");
      if (zelcast_client_play_audio(client, wav.c_str(), 0, -20.0f) != ZELCAST_OK) return fail("play");
      if (!first.wait_for_audio(400, scaled(6000ms))) return fail("first audio");

      // It answers no more where it was, and is announced at its new place.
      first.set_silent("OPTIONS");
      const uint32_t sent_at_move = last_index(first);
      announced = std::make_unique<FakeResponder>(record_at(second.rtsp_port()));
      if (!events.wait_for(ZELCAST_EVENT_CONNECTION_LOST, scaled(6000ms))) return fail("no loss");
      if (events.events().back().text1 != "speaker moved") return fail("loss reason");

      // The resume goes there and plays on from what the speaker played at
      // the announcement: nothing sent after it counts as heard.
      if (zelcast_client_resume(client) != ZELCAST_OK) return fail("resume");
      if (connected_port(client) != second.rtsp_port()) return fail("new address");
      if (events.count(ZELCAST_EVENT_SPEAKER_MOVED) != 1) return fail("event 11");
      for (const auto &e : events.events())
        if (e.code == ZELCAST_EVENT_SPEAKER_MOVED &&
            (e.text1 != "127.0.0.1:" + std::to_string(second.rtsp_port()) || e.text2 != "Unit Speaker"))
          return fail("event 11 texts");
      if (!second.wait_for_audio(kLeadInPackets + 2, scaled(3000ms))) return fail("audio at the new place");
      const uint32_t resumed = first_source_index(second);
      std::fprintf(stderr, "sent at the move %u, resumed at %u\n", sent_at_move, resumed);
      if (resumed > sent_at_move || resumed + 3 * 44100 < sent_at_move) return fail("resumed position");

      // No longer announced at all: the reconnect tries its last place.
      announced.reset();
      const size_t records = count_of(second, "RECORD");
      second.drop_connection();
      if (!wait_until(scaled(3000ms), [&] { return events.count(ZELCAST_EVENT_CONNECTION_LOST) == 2; }))
        return fail("second loss");
      if (zelcast_client_resume(client) != ZELCAST_OK) return fail("resume at the last place");
      if (connected_port(client) != second.rtsp_port()) return fail("last address");
      if (!second.wait_for("RECORD", records + 1, scaled(3000ms))) return fail("record at the last place");
      if (events.count(ZELCAST_EVENT_SPEAKER_MOVED) != 1) return fail("event 11 without a move");
      return true;
    };
    const bool ok = check();
    zelcast_client_release(client);
    return ok;
  });
  std::remove(wav.c_str());
}

} // namespace
} // namespace zel::test
