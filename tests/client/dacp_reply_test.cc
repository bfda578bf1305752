// The remote-control answers in DMAP: the items each answer holds for a
// snapshot of the player, and the volume on the remote's scale.
#include "client/dacp_reply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "tests/client/dmap_reader.h"

namespace zel {
namespace {

using test::DmapItems;
using test::read_dmap;

DacpPlayerState playing() {
  DacpPlayerState s;
  s.play_state = kDacpPlaying;
  s.volume = 50;
  s.title = "Song";
  s.artist = "Band";
  s.album = "Record";
  s.position_ms = 61000;
  s.duration_ms = 200000;
  s.revision = 7;
  s.track_id = 3;
  s.speaker_name = "10.0.0.2";
  s.speaker_id = 0x66C27D4D06F6;
  s.shuffle = 1;
  s.repeat = 2;
  return s;
}

TEST(DacpReply, PropertiesAnswerWhatWasAskedInOrder) {
  std::string code;
  DmapItems items = read_dmap(
      dacp_property_reply(playing(), "dmcp.volume,dacp.playerstate,dacp.unknown,dacp.playingtime"), &code);
  EXPECT_EQ(code, "cmgt");
  EXPECT_EQ(items.order, (std::vector<std::string>{"mstt", "cmvo", "caps", "cant", "cast"}));
  EXPECT_EQ(items.u32("mstt"), 200u);
  EXPECT_EQ(items.u32("cmvo"), 50u);
  EXPECT_EQ(items.u8("caps"), kDacpPlaying);
  EXPECT_EQ(items.u32("cant"), 139000u);
  EXPECT_EQ(items.u32("cast"), 200000u);
  // Nothing known asked: the status alone, never an empty answer.
  items = read_dmap(dacp_property_reply(playing(), ""), &code);
  EXPECT_EQ(items.order, std::vector<std::string>{"mstt"});
}

TEST(DacpReply, StatusCarriesStateTrackAndTimes) {
  std::string code;
  DmapItems items = read_dmap(dacp_status_reply(playing()), &code);
  EXPECT_EQ(code, "cmst");
  EXPECT_EQ(items.u32("cmsr"), 7u);
  EXPECT_EQ(items.u8("caps"), kDacpPlaying);
  EXPECT_EQ(items.text("cann"), "Song");
  EXPECT_EQ(items.text("cana"), "Band");
  EXPECT_EQ(items.text("canl"), "Record");
  EXPECT_EQ(items.u32("cant"), 139000u);
  EXPECT_EQ(items.u32("cast"), 200000u);
  EXPECT_EQ(items.text("canp").size(), 16u);
  // The shuffle and repeat states the speaker set come back to it.
  EXPECT_EQ(items.u8("cash"), 1u);
  EXPECT_EQ(items.u8("carp"), 2u);
  items = read_dmap(dacp_property_reply(playing(), "dacp.shufflestate,dacp.repeatstate"), &code);
  EXPECT_EQ(items.u8("cash"), 1u);
  EXPECT_EQ(items.u8("carp"), 2u);
  // Stopped: the state without a track.
  DacpPlayerState stopped;
  items = read_dmap(dacp_status_reply(stopped), &code);
  EXPECT_EQ(items.u8("caps"), kDacpStopped);
  EXPECT_EQ(items.count("cann"), 0u);
  EXPECT_EQ(items.count("canp"), 0u);
}

TEST(DacpReply, SpeakersListThisSpeakerActive) {
  std::string code;
  DmapItems items = read_dmap(dacp_speakers_reply(playing()), &code);
  EXPECT_EQ(code, "casp");
  EXPECT_EQ(items.u32("mstt"), 200u);
  ASSERT_EQ(items.count("mdcl"), 1u);
  std::string inner_code;
  DmapItems speaker = read_dmap("mdcl" + std::string(4, '\0') + items.text("mdcl"), &inner_code, true);
  EXPECT_EQ(speaker.u8("caia"), 1u);
  EXPECT_EQ(speaker.text("minm"), "10.0.0.2");
  // Its own device id, by which the speaker finds itself in the list.
  EXPECT_EQ(speaker.number("msma"), 0x66C27D4D06F6u);
  EXPECT_EQ(speaker.u32("cmvo"), 100u);
}

TEST(DacpReply, VolumeOnTheRemotesScale) {
  const std::pair<float, uint32_t> cases[] = {{-144.0f, 0}, {-30.0f, 0},  {-29.9f, 0},
                                              {-15.0f, 50}, {-0.1f, 100}, {0.0f, 100},
                                              {5.0f, 100},  {NAN, 0},     {-7.5f, 75}};
  for (auto [db, level] : cases)
    EXPECT_EQ(dacp_volume_level(db), level) << db;
}

} // namespace
} // namespace zel
