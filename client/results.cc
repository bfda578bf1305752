// The public result codes: their texts, and the translations into them.
#include "client/results.h"

#include <array>
#include <cstdint>

#include "http/http_io.h"
#include "zelcast/zelcast.h"

namespace {

// Indexed by the code: every public code from ZELCAST_OK up, none left out.
constexpr std::array<const char *, 24> kResultTexts = {
    "success",                                    // ZELCAST_OK
    "a request, a reply or a seek failed",        // ZELCAST_ERR_FAILED
    "no memory for the session",                  // ZELCAST_ERR_NO_SESSION
    "the connection attempt timed out",           // ZELCAST_ERR_TIMEOUT
    "the connection attempt failed",              // ZELCAST_ERR_CONNECT
    "not connected",                              // ZELCAST_ERR_NOT_CONNECTED
    "refused while connected",                    // ZELCAST_ERR_CONNECTED
    "the source could not be opened",             // ZELCAST_ERR_OPEN_SOURCE
    "the source has no usable audio",             // ZELCAST_ERR_BAD_SOURCE
    "not supported",                              // ZELCAST_ERR_UNSUPPORTED
    "out of memory",                              // ZELCAST_ERR_NO_MEMORY
    "not streaming",                              // ZELCAST_ERR_NOT_RECORDING
    "the speaker's reply could not be used",      // ZELCAST_ERR_PROTOCOL
    "an argument is out of range",                // ZELCAST_ERR_INVALID_ARGUMENT
    "interrupted by a disconnect or release",     // ZELCAST_ERR_ABORTED
    "the speaker needs a password or refused it", // ZELCAST_ERR_AUTH
    "too large",                                  // ZELCAST_ERR_TOO_LARGE
    "the host name could not be resolved",        // ZELCAST_ERR_HOST_NOT_FOUND
    "IPv6 addresses are not supported",           // ZELCAST_ERR_ADDRESS_FAMILY
    "no speaker of that name was found",          // ZELCAST_ERR_SPEAKER_NOT_FOUND
    "refused: the client is in a group",          // ZELCAST_ERR_IN_GROUP
    "the client is not in the group",             // ZELCAST_ERR_NOT_IN_GROUP
    "the group has no members",                   // ZELCAST_ERR_GROUP_EMPTY
    "the speaker's latency exceeds the group's",  // ZELCAST_ERR_GROUP_LATENCY
};
// Ties the declared length to the last code: 24 entries means ZELCAST_ERR_GROUP_LATENCY is 23. It
// checks the length alone, so a new text must also stand at the position equal to its code's
// value.
static_assert(kResultTexts.size() == ZELCAST_ERR_GROUP_LATENCY + 1, "a text for every public code");

} // namespace

namespace zel {

// Success is tested first, so an attempt that connected stays ZELCAST_OK even with `aborted` set.
// The abort is tested before the time-out: ZEL_HTTP_ERR_TIMEOUT with `aborted` true gives
// ZELCAST_ERR_ABORTED, and ZELCAST_ERR_TIMEOUT only with it false.
uint32_t connect_result(uint32_t connection_result, bool aborted) noexcept {
  if (connection_result == ZEL_HTTP_OK) return ZELCAST_OK;
  if (aborted) return ZELCAST_ERR_ABORTED;
  if (connection_result == ZEL_HTTP_ERR_TIMEOUT) return ZELCAST_ERR_TIMEOUT;
  return ZELCAST_ERR_CONNECT;
}

// Replaces any failure, whatever its cause, but never a success. When an abort ends a waiting open
// in zelcast_client_play_audio, open_source's ZELCAST_ERR_OPEN_SOURCE becomes ZELCAST_ERR_ABORTED
// here, while a play that completed stays ZELCAST_OK.
uint32_t unless_aborted(uint32_t result, bool aborted) noexcept {
  if (result != ZELCAST_OK && aborted) return ZELCAST_ERR_ABORTED;
  return result;
}

} // namespace zel

extern "C" const char *zelcast_strerror(uint32_t code) noexcept {
  // The stream calls' codes, from 30 on.
  if (code == ZELCAST_ERR_STREAM_DRAINED) return "the stream was drained";
  if (code == ZELCAST_ERR_STREAM_IN_USE) return "the stream plays elsewhere";
  return code < kResultTexts.size() ? kResultTexts[code] : "unknown result";
}
