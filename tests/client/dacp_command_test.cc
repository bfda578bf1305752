// A remote-control request read as events or a question: the command and
// property tables, their texts, the Active-Remote check.
#include "client/dacp_command.h"

#include <gtest/gtest.h>

#include <string>

namespace zel {
namespace {

// Each request's events as "code:text" joined by "|" (text "-" when null),
// or the kind of question it asks.
std::string describe(const DacpRequest &r) {
  switch (r.kind) {
  case DacpKind::none: return "none";
  case DacpKind::get_property: return std::string("get:") + r.properties;
  case DacpKind::play_status: return "status:" + std::to_string(r.revision);
  case DacpKind::get_speakers: return "speakers";
  case DacpKind::command: break;
  }
  std::string out;
  for (uint32_t i = 0; i < r.count; ++i) {
    if (i) out += "|";
    out += std::to_string(r.events[i].code) + ":" + (r.events[i].has_text ? r.events[i].text : "-");
  }
  return out;
}

TEST(DacpCommand, EveryRequestIsAnEventOrAQuestion) {
  struct Case {
    const char *uri;
    std::string expected;
  };
  const Case cases[] = {
      {"/ctrl-int/1/previtem", "1:-"},
      {"/ctrl-int/1/nextitem", "2:-"},
      {"/ctrl-int/1/pause", "3:-"},
      {"/ctrl-int/1/playpause", "4:-"},
      // A query after a command does not change it.
      {"/ctrl-int/1/playpause?session-id=7", "4:-"},
      {"/ctrl-int/1/play", "20:play"},
      {"/ctrl-int/1/stop", "21:stop"},
      {"/ctrl-int/1/playresume", "22:playresume"},
      {"/ctrl-int/1/beginff", "23:beginff"},
      {"/ctrl-int/1/beginrew", "24:beginrew"},
      {"/ctrl-int/1/volumeup", "25:volumeup"},
      {"/ctrl-int/1/volumedown", "26:volumedown"},
      {"/ctrl-int/1/mutetoggle", "27:mutetoggle"},
      {"/ctrl-int/1/shuffle_songs", "28:shuffle_songs"},
      {"/ctrl-int/1/setproperty?dmcp.device-volume=-30.5", "6:-30.5"},
      {"/ctrl-int/1/setproperty?dmcp.device-volume=", "6:"},
      {"/ctrl-int/1/setproperty?dacp.shufflestate=1", "29:1"},
      {"/ctrl-int/1/setproperty?dacp.repeatstate=2", "30:2"},
      {"/ctrl-int/1/setproperty?include-speaker-id=42&dmcp.volume=35", "31:35"},
      {"/ctrl-int/1/setproperty?speaker-id=42&dmcp.volume=0", "31:0"},
      {"/ctrl-int/1/setproperty?dacp.playingtime=61000", "32:61000"},
      {"/ctrl-int/1/setproperty?dacp.userrating=80", "33:dacp.userrating=80"},
      // Several properties are several events, in order; values are
      // percent-decoded, control characters left out.
      {"/ctrl-int/1/setproperty?dacp.shufflestate=0&dacp.repeatstate=1", "29:0|30:1"},
      {"/ctrl-int/1/setproperty?a.b=x%20y%0D%0Az&dmcp.device-volume=%2D7", "33:a.b=x yz|6:-7"},
      {"/ctrl-int/1/setproperty?a=1&b=2&c=3&d=4&e=5", "33:a=1|33:b=2|33:c=3|33:d=4"},
      {"/ctrl-int/1/setproperty", "39:setproperty"},
      {"/ctrl-int/1/setproperty?speaker-id=1", "39:setproperty?speaker-id=1"},
      {"/ctrl-int/1/getproperty?properties=dmcp.volume", "get:dmcp.volume"},
      {"/ctrl-int/1/getproperty?properties=dmcp.volume,dacp.playerstate", "get:dmcp.volume,dacp.playerstate"},
      {"/ctrl-int/1/getproperty", "get:"},
      {"/ctrl-int/1/playstatusupdate?revision-number=17", "status:17"},
      {"/ctrl-int/1/playstatusupdate?revision-number=99999999999", "status:0"},
      {"/ctrl-int/1/playstatusupdate", "status:0"},
      {"/ctrl-int/1/getspeakers", "speakers"},
      // Anything else reaches the application as it came.
      {"/ctrl-int/1/nowplayingartwork?mw=320&mh=320", "39:nowplayingartwork?mw=320&mh=320"},
      {"/ctrl-int/1/pausex", "39:pausex"},
      {"/CTRL-INT/1/PAUSE", "39:/CTRL-INT/1/PAUSE"},
      {"/ctrl-int/2/pause", "39:/ctrl-int/2/pause"},
      {"/server-info", "39:/server-info"},
      {"", "none"},
      {nullptr, "none"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(describe(dacp_parse_request(c.uri)), c.expected) << (c.uri ? c.uri : "null");
}

TEST(DacpCommand, LongTextsAreCutToFit) {
  std::string uri = "/ctrl-int/1/setproperty?dmcp.device-volume=" + std::string(300, '7');
  DacpRequest r = dacp_parse_request(uri.c_str());
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(std::string(r.events[0].text), std::string(kDacpValueBytes - 1, '7'));
  uri = "/ctrl-int/1/" + std::string(400, 'x');
  r = dacp_parse_request(uri.c_str());
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(std::string(r.events[0].text), std::string(kDacpValueBytes - 1, 'x'));
}

TEST(DacpCommand, ActiveRemoteMustBeTheSessionsValueAsWritten) {
  struct Case {
    const char *header;
    uint32_t expected;
    bool matches;
  };
  const Case cases[] = {
      {"1986535575", 1986535575u, true},
      {"4294967295", 4294967295u, true},
      {"1", 1u, true},
      {nullptr, 1986535575u, false},
      {"", 1986535575u, false},
      {"1986535574", 1986535575u, false},
      {"01986535575", 1986535575u, false},
      {"+1986535575", 1986535575u, false},
      {" 1986535575", 1986535575u, false},
      {"1986535575 ", 1986535575u, false},
      {"1986535575abc", 1986535575u, false},
      // Past 32 bits: a reader that wraps would take this for 1986535575.
      {"6281502871", 1986535575u, false},
      {"not-a-number", 1986535575u, false},
      // No session: nothing is accepted, not even a 0 sent by the peer.
      {"0", 0u, false},
      {nullptr, 0u, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dacp_remote_matches(c.header, c.expected), c.matches)
        << (c.header ? c.header : "null") << " against " << c.expected;
}

TEST(DacpCommand, RequestNeedsTheSessionsRemote) {
  EXPECT_EQ(describe(dacp_request_parse("/ctrl-int/1/setproperty?dmcp.device-volume=-15.000000", "42", 42)),
            "6:-15.000000");
  EXPECT_EQ(describe(dacp_request_parse("/ctrl-int/1/getspeakers", "42", 42)), "speakers");
  // The right request from the wrong remote asks nothing, not even a question.
  EXPECT_EQ(describe(dacp_request_parse("/ctrl-int/1/setproperty?dmcp.device-volume=-15", "43", 42)), "none");
  EXPECT_EQ(describe(dacp_request_parse("/ctrl-int/1/getproperty?properties=dmcp.volume", nullptr, 42)),
            "none");
  EXPECT_EQ(describe(dacp_request_parse("/ctrl-int/1/nextitem", "42", 0)), "none");
}

} // namespace
} // namespace zel
