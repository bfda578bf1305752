// A remote-control request read as a command: the command table, the volume
// value, the Active-Remote check and requests that carry nothing.
#include "client/dacp_command.h"

#include <gtest/gtest.h>

#include <string>

namespace zel {
namespace {

TEST(DacpCommand, UriTable) {
  struct Case {
    const char *uri;
    int32_t command;
    const char *value;
  };
  const Case cases[] = {
      {"/ctrl-int/1/previtem", DACP_CMD_PREVITEM, ""},
      {"/ctrl-int/1/nextitem", DACP_CMD_NEXTITEM, ""},
      {"/ctrl-int/1/pause", DACP_CMD_PAUSE, ""},
      {"/ctrl-int/1/playpause", DACP_CMD_PLAYPAUSE, ""},
      {"/ctrl-int/1/setproperty?dmcp.device-volume=-30.5", DACP_CMD_VOLUME, "-30.5"},
      {"/ctrl-int/1/setproperty?dmcp.device-volume= 12.5", DACP_CMD_VOLUME, "12.5"},
      {"/ctrl-int/1/setproperty?dmcp.device-volume=-7 HTTP/1.1", DACP_CMD_VOLUME, "-7"},
      {"/ctrl-int/1/setproperty?dmcp.device-volume=3\r\nX: y", DACP_CMD_VOLUME, "3"},
      {"/ctrl-int/1/setproperty?dmcp.device-volume=", DACP_CMD_VOLUME, ""},
      // Exact comparison: a query, a suffix or another case is no command.
      {"/ctrl-int/1/nextitem?", 0, ""},
      {"/ctrl-int/1/playpause?x=1", 0, ""},
      {"/ctrl-int/1/pausex", 0, ""},
      {"/CTRL-INT/1/PAUSE", 0, ""},
      {"/ctrl-int/2/pause", 0, ""},
      {"", 0, ""},
      {nullptr, 0, ""},
      // A volume needs both the setproperty path and the volume property.
      {"/ctrl-int/1/setproperty?dacp.shufflestate=1", 0, ""},
      {"/dmcp.device-volume=3", 0, ""},
      {"/ctrl-int/1/setproperty", 0, ""},
  };
  for (const auto &c : cases) {
    char value[kDacpValueBytes] = "stale";
    EXPECT_EQ(dacp_parse_command(c.uri, value), c.command) << (c.uri ? c.uri : "null");
    EXPECT_STREQ(value, c.value) << (c.uri ? c.uri : "null");
  }
}

TEST(DacpCommand, LongVolumeIsCutTo127Characters) {
  std::string uri = "/ctrl-int/1/setproperty?dmcp.device-volume=" + std::string(300, '7');
  char value[kDacpValueBytes];
  EXPECT_EQ(dacp_parse_command(uri.c_str(), value), DACP_CMD_VOLUME);
  EXPECT_EQ(std::string(value), std::string(127, '7'));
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

TEST(DacpCommand, RequestNeedsBothTheRemoteAndACommand) {
  DacpCommand c = dacp_command_parse("/ctrl-int/1/setproperty?dmcp.device-volume=-15.000000", "42", 42);
  EXPECT_EQ(c.code, DACP_CMD_VOLUME);
  EXPECT_STREQ(c.value, "-15.000000");

  c = dacp_command_parse("/ctrl-int/1/nextitem", "42", 42);
  EXPECT_EQ(c.code, DACP_CMD_NEXTITEM);
  EXPECT_STREQ(c.value, "");

  // The right command from the wrong remote carries nothing, its value
  // included.
  c = dacp_command_parse("/ctrl-int/1/setproperty?dmcp.device-volume=-15", "43", 42);
  EXPECT_EQ(c.code, 0);
  EXPECT_STREQ(c.value, "");
  EXPECT_EQ(dacp_command_parse("/ctrl-int/1/nextitem", nullptr, 42).code, 0);
  EXPECT_EQ(dacp_command_parse("/ctrl-int/1/nextitem?", "42", 42).code, 0);
}

} // namespace
} // namespace zel
