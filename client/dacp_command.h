// The remote-control (DACP) request read as a command: the request's URI and
// its Active-Remote header in, the command code and its value out. No
// sockets and no server object: the DACP server moves the bytes and calls
// this for each request it receives.
#pragma once

#include <cstdint>

// Command codes handed to the DACP server's listener.
inline constexpr int32_t DACP_CMD_PREVITEM = 1;
inline constexpr int32_t DACP_CMD_NEXTITEM = 2;
inline constexpr int32_t DACP_CMD_PAUSE = 3;
inline constexpr int32_t DACP_CMD_PLAYPAUSE = 4;
inline constexpr int32_t DACP_CMD_VOLUME = 5;

namespace zel {

// Longest volume text kept, its terminating zero included.
inline constexpr uint32_t kDacpValueBytes = 128;

struct DacpCommand {
  // DACP_CMD_*, or 0 when the request carries no command we act on.
  int32_t code;
  // The volume text for DACP_CMD_VOLUME (at most 127 characters), else empty.
  char value[kDacpValueBytes];
};

// True when `header_value` (the request's Active-Remote header, null when it
// has none) is `expected` written as the session writes it: decimal digits
// only, no sign, space or leading zero. An `expected` of 0 (never a session's
// value) matches nothing.
bool dacp_remote_matches(const char *header_value, uint32_t expected) noexcept;

// The command a request URI names (DACP_CMD_*), or 0. The four plain commands
// are compared exactly; a volume command is any URI holding the setproperty
// path and "dmcp.device-volume=", whose value (one leading space skipped)
// runs to the first space, CR or LF and is cut at 127 characters. A null URI
// names nothing.
int32_t dacp_parse_command(const char *uri, char (&value)[kDacpValueBytes]) noexcept;

// One request as the server acts on it: the command of `uri` when the
// Active-Remote header value matches `expected_remote`, else code 0 (the
// request is answered and otherwise ignored).
DacpCommand dacp_command_parse(const char *uri, const char *active_remote, uint32_t expected_remote) noexcept;

} // namespace zel
