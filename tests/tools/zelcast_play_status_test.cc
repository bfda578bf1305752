// zelcast-play's account of a play: the end events as the library raises
// them, the exit code and closing lines of every way a play ends, and the
// status line.
#include "tools/zelcast_play_status.h"

#include <gtest/gtest.h>

#include <csignal>

namespace zelplay {
namespace {

// take() returns true for the events that tell of the source's end and false for the others, which
// leave ended() and early() as they were. An early end sets early() and the two figures, but
// ended() waits for the stop event.
TEST(SourceEnd, AnEarlyEndThenTheStopGiveTheFiguresAndTheEnd) {
  SourceEnd end;
  EXPECT_FALSE(end.take(ZELCAST_EVENT_VOLUME, "-12.5", "127.0.0.1"));
  EXPECT_FALSE(end.take(ZELCAST_EVENT_GROUP_MEMBER_LEFT, "speaker silent", "127.0.0.1"));
  EXPECT_FALSE(end.ended());
  EXPECT_FALSE(end.early());

  EXPECT_TRUE(end.take(ZELCAST_EVENT_SOURCE_ENDED_EARLY, "7250", "12000"));
  EXPECT_TRUE(end.early());
  EXPECT_FALSE(end.ended()) << "the end is the stop event's";
  // The stop brings no figures of its own (its second text is null) and must not wipe those the
  // early end left: 7250 and 12000 are still read below.
  EXPECT_TRUE(end.take(ZELCAST_EVENT_STOPPED, "stopped", nullptr));
  EXPECT_TRUE(end.ended());
  EXPECT_EQ(end.reached_ms(), 7250);
  EXPECT_EQ(end.duration_ms(), 12000);
}

// The whole text has to be digits that fit an int64_t. A sign, a fraction, a trailing space, a hex
// prefix or an overflow gives -1, not the part that could be read. Zero is a real figure, so it
// cannot stand for unknown.
TEST(SourceEnd, FiguresThatAreNoWholeMillisecondsAreUnknown) {
  struct Case {
    const char *text;
    int64_t ms;
  } cases[] = {{"0", 0},    {"185000", 185000}, {nullptr, -1},
               {"", -1},    {"-5", -1},         {"12.5", -1},
               {"12 ", -1}, {"0x10", -1},       {"99999999999999999999", -1}};
  for (const Case &c : cases) {
    SourceEnd end;
    // The same text goes in as position and as duration, so each row checks both. A new SourceEnd
    // per row keeps one row's figures out of the next.
    end.take(ZELCAST_EVENT_SOURCE_ENDED_EARLY, c.text, c.text);
    EXPECT_EQ(end.reached_ms(), c.ms) << (c.text ? c.text : "NULL");
    EXPECT_EQ(end.duration_ms(), c.ms) << (c.text ? c.text : "NULL");
  }
}

TEST(SourceEnd, AFailedNetworkSourceEndsThePlayWithItsResult) {
  SourceEnd end;
  // A failure orders its texts differently from an early end: first the result code, then the
  // position. Here "40" is read as ZELCAST_ERR_SOURCE_STALLED and "31250" as the milliseconds
  // reached.
  EXPECT_TRUE(end.take(ZELCAST_EVENT_SOURCE_FAILED, "40", "31250"));
  EXPECT_TRUE(end.ended()) << "no stop event follows a failure";
  EXPECT_EQ(end.failure(), uint32_t{ZELCAST_ERR_SOURCE_STALLED});
  EXPECT_EQ(end.reached_ms(), 31250);
  SourceEnd garbled;
  garbled.take(ZELCAST_EVENT_SOURCE_FAILED, "?", nullptr);
  EXPECT_EQ(garbled.failure(), uint32_t{ZELCAST_ERR_FAILED}) << "a failure is one even when its text is not";
}

TEST(BufferingLine, SaysWhenTheSourceRanDryAndWhenItPlaysOn) {
  // Running dry is a pause in the play and not its end, so take() must refuse the event.
  EXPECT_FALSE(SourceEnd().take(ZELCAST_EVENT_BUFFERING_STARTED, "1000", "1"));
  EXPECT_EQ(buffering_line(ZELCAST_EVENT_BUFFERING_STARTED, "65000", "1"),
            "buffering at 1:05 (the source is slow)");
  // The silence is given in milliseconds and shown with one decimal: 5340 becomes 5.3 s.
  EXPECT_EQ(buffering_line(ZELCAST_EVENT_BUFFERING_ENDED, "65000", "5340"),
            "playing on at 1:05 after 5.3 s of silence");
  EXPECT_EQ(buffering_line(ZELCAST_EVENT_SOURCE_REOPENED, "12000", "1"),
            "the source's connection broke: reopened at 0:12");
  // An event that is not about buffering gives an empty line.
  EXPECT_EQ(buffering_line(ZELCAST_EVENT_VOLUME, "-12.5", "127.0.0.1"), "");
  Status s;
  s.buffering = true;
  s.position_s = 65;
  EXPECT_EQ(status_line(s, 0), "buffering 1:05 / 0:00  vol 0.0 dB");
}

Ending played_alone() {
  Ending e;
  e.source = "song.flac";
  e.ended = true;
  return e;
}

// `speakers` counts only those that played. The closing lines add the missing ones for the total:
// 2 played and 1 missing read as "1 of 3 speakers".
Ending played_by_group(size_t speakers, std::vector<Missing> missing) {
  Ending e = played_alone();
  e.group = true;
  e.speakers = speakers;
  e.missing = std::move(missing);
  return e;
}

// The rows fix which cause wins when several are set. A signal, a failed source, an early end and
// a fault each override `ended`, which most rows leave true. A signal's code is 128 plus its
// number: 130 for SIGINT (2), 143 for SIGTERM (15). Missing speakers turn a 0 into 4 but leave 3
// and 143 alone, though their line is still added.
TEST(Conclude, EveryWayAPlayEndsHasItsCodeAndItsLines) {
  const std::vector<Missing> left_out = {{"127.0.0.1:5010", "could not connect to the speaker"}};
  const std::vector<Missing> two = {{"kitchen", "left: speaker silent"}, {"hall", "cannot be played to"}};
  // Times are cut to whole seconds, not rounded: 7999 ms shows as 0:07 and 192500 ms as 3:12.
  auto early = [](Ending e, int64_t reached, int64_t duration) {
    e.early = true;
    e.reached_ms = reached;
    e.duration_ms = duration;
    return e;
  };
  auto with = [](Ending e, auto change) {
    change(e);
    return e;
  };
  struct Case {
    const char *name;
    Ending ending;
    int code;
    std::string text;
  } cases[] = {
      {"played alone", played_alone(), 0, "zelcast-play: played song.flac to its end\n"},
      {"played by every speaker", played_by_group(3, {}), 0,
       "zelcast-play: played song.flac to its end on 3 speakers\n"},
      {"a speaker left out", played_by_group(2, left_out), 4,
       "zelcast-play: played song.flac to its end on 2 speakers\n"
       "zelcast-play: not played on 1 of 3 speakers: 127.0.0.1:5010 (could not connect to the speaker)\n"},
      {"one lost and one left out", played_by_group(1, two), 4,
       "zelcast-play: played song.flac to its end on 1 speaker\n"
       "zelcast-play: not played on 2 of 3 speakers: kitchen (left: speaker silent), hall (cannot be played "
       "to)\n"},
      {"ended early", early(played_alone(), 7999, 192500), 3,
       "zelcast-play: the source ended early at 0:07 of 3:12 (song.flac)\n"},
      {"ended early, figures unknown", early(played_alone(), -1, -1), 3,
       "zelcast-play: the source ended early (song.flac)\n"},
      {"ended early in a group that left one out", early(played_by_group(2, left_out), 61000, 62000), 3,
       "zelcast-play: the source ended early at 1:01 of 1:02 (song.flac)\n"
       "zelcast-play: not played on 1 of 3 speakers: 127.0.0.1:5010 (could not connect to the speaker)\n"},
      {"SIGINT", with(played_alone(), [](Ending &e) { e.signal = SIGINT; }), 130,
       "zelcast-play: interrupted\n"},
      {"SIGTERM after the end", with(played_alone(), [](Ending &e) { e.signal = SIGTERM; }), 143,
       "zelcast-play: terminated\n"},
      {"SIGTERM in a group names who is missing",
       with(played_by_group(2, left_out), [](Ending &e) { e.signal = SIGTERM; }), 143,
       "zelcast-play: terminated\n"
       "zelcast-play: not played on 1 of 3 speakers: 127.0.0.1:5010 (could not connect to the speaker)\n"},
      {"q", with(played_alone(), [](Ending &e) { e.ended = false, e.quit = true; }), 0,
       "zelcast-play: stopped\n"},
      {"q in a group that left one out",
       with(played_by_group(2, left_out), [](Ending &e) { e.ended = false, e.quit = true; }), 4,
       "zelcast-play: stopped\n"
       "zelcast-play: not played on 1 of 3 speakers: 127.0.0.1:5010 (could not connect to the speaker)\n"},
      {"a network source that stalled",
       with(played_alone(),
            [](Ending &e) { e.source_failure = ZELCAST_ERR_SOURCE_STALLED, e.reached_ms = 31000; }),
       5, "zelcast-play: the source failed at 0:31: it stalled for too long (song.flac)\n"},
      {"a fault, printed already", with(played_alone(), [](Ending &e) { e.failed = true; }), 1, ""},
      {"neither the end nor q", with(played_alone(), [](Ending &e) { e.ended = false; }), 1, ""},
  };
  for (const Case &c : cases) {
    Verdict v = conclude(c.ending);
    EXPECT_EQ(v.code, c.code) << c.name;
    EXPECT_EQ(v.text, c.text) << c.name;
  }
}

TEST(StatusLine, ShowsTheTrackTheStateThePositionAndTheVolume) {
  Status s;
  s.label = "Blue - The Band";
  s.position_s = 72;
  s.duration_s = 184;
  s.volume_db = -12.0f;
  EXPECT_EQ(status_line(s, 0), "Blue - The Band  playing 1:12 / 3:04  vol -12.0 dB");
  s.paused = true;
  s.speakers = 3;
  s.volume_db = -144.0f;
  // "paused" is padded to the width of "playing", so the position does not move when the state
  // changes. The volume -144 reads as muted.
  EXPECT_EQ(status_line(s, 0), "Blue - The Band  paused  1:12 / 3:04  vol muted  on 3 speakers");
  s.label.clear();
  // With no label, its two-space separator goes too.
  EXPECT_EQ(status_line(s, 0), "paused  1:12 / 3:04  vol muted  on 3 speakers");
  EXPECT_EQ(progress_line(s), "1:12 / 3:04 on 3 speakers");
  // One decimal is kept, rounded: -0.04 keeps its sign as -0.0, and -29.96 becomes -30.0.
  EXPECT_EQ(volume_text(-0.04f), "vol -0.0 dB");
  EXPECT_EQ(volume_text(-29.96f), "vol -30.0 dB");
}

TEST(StatusLine, ALongLabelIsCutToTheTerminalOnACharacterBoundary) {
  Status s;
  // Each umlaut is two bytes in UTF-8, so the label is 35 bytes long. The 40 widths tried below
  // therefore run from no room at all to more than the whole label needs.
  s.label = "Sinfonie Nr. 9 \xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4 - Orchester"; // with a-umlauts
  s.volume_db = -15.0f;
  const std::string rest = "playing 0:00 / 0:00  vol -15.0 dB";
  // Room for the label: columns - the rest - two spaces - the last column.
  for (size_t columns = rest.size() + 3; columns < rest.size() + 3 + 40; ++columns) {
    std::string line = status_line(s, columns);
    ASSERT_LT(line.size(), columns) << columns;
    // Only the label may give way; the state, times and volume stay whole at the end of the line.
    ASSERT_EQ(line.substr(line.size() - rest.size()), rest) << columns;
    // A cut never leaves half of a two-byte character before the dots.
    size_t dots = line.find("...");
    // The dots may open the line when no label character fits; there is then no byte before them
    // to look at.
    if (dots != std::string::npos && dots > 0) {
      // 0xc3 is the first byte of the umlaut. Without the cast, a signed char would be negative
      // and never equal it, and the check could not fail.
      ASSERT_NE(static_cast<unsigned char>(line[dots - 1]), 0xc3) << columns;
    }
  }
  EXPECT_EQ(status_line(s, rest.size() + 3), rest) << "no room: the label goes";
  // The rest is not cut even when it is wider than the terminal.
  EXPECT_EQ(status_line(s, 10), rest) << "narrower than the rest";
  EXPECT_EQ(status_line(s, 200), s.label + "  " + rest);
}

} // namespace
} // namespace zelplay
