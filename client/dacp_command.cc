// Reads a remote-control request's URI and Active-Remote header as a command.
#include "client/dacp_command.h"

#include <cstdio>
#include <cstring>

namespace zel {
namespace {

// Turns a request into a command in two steps: the Active-Remote header is compared with the
// session's value, and only on a match is the URI read. Plain commands come from an exact table,
// volume from a substring search that also extracts its text.
struct CommandUri {
  const char *uri;
  int32_t command;
};

// Requests named exactly; the volume command is matched by its parts.
constexpr CommandUri kExactCommands[] = {
    {"/ctrl-int/1/previtem", DACP_CMD_PREVITEM},
    {"/ctrl-int/1/nextitem", DACP_CMD_NEXTITEM},
    {"/ctrl-int/1/pause", DACP_CMD_PAUSE},
    {"/ctrl-int/1/playpause", DACP_CMD_PLAYPAUSE},
};
constexpr const char *kSetProperty = "/ctrl-int/1/setproperty";
constexpr const char *kVolumeProperty = "dmcp.device-volume=";
// A volume request is never shorter than this.
constexpr size_t kShortestVolumeUri = 19;

} // namespace

bool dacp_remote_matches(const char *header_value, uint32_t expected) noexcept {
  if (!header_value || expected == 0) return false;
  char text[16];
  // Ten digits at most, so 16 bytes suffice; comparing as text makes "007" differ from 7.
  std::snprintf(text, sizeof text, "%u", expected);
  return std::strcmp(header_value, text) == 0;
}

int32_t dacp_parse_command(const char *uri, char (&value)[kDacpValueBytes]) noexcept {
  // Cleared first, so every early return leaves an empty, terminated string.
  value[0] = '\0';
  if (!uri) return 0;
  for (const auto &c : kExactCommands)
    if (std::strcmp(uri, c.uri) == 0) return c.command;
  if (!std::strstr(uri, kSetProperty) || std::strlen(uri) < kShortestVolumeUri) return 0;
  const char *p = std::strstr(uri, kVolumeProperty);
  if (!p) return 0;
  p += std::strlen(kVolumeProperty);
  if (*p == ' ') ++p;
  // "dmcp.device-volume=-20.5 x" gives n = 5 and the value "-20.5"; an empty value still counts as
  // a volume command.
  size_t n = std::strcspn(p, " \r\n");
  if (n > sizeof value - 1) n = sizeof value - 1;
  std::memcpy(value, p, n);
  value[n] = '\0';
  return DACP_CMD_VOLUME;
}

DacpCommand dacp_command_parse(const char *uri, const char *active_remote,
                               uint32_t expected_remote) noexcept {
  // Zeroed, so a mismatch returns code 0 and empty text.
  DacpCommand c{};
  if (dacp_remote_matches(active_remote, expected_remote)) c.code = dacp_parse_command(uri, c.value);
  return c;
}

} // namespace zel
