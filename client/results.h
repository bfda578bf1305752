// Where the results of the modules under the client become the public
// ZELCAST_* codes (include/zelcast/zelcast.h), so each translation is made in
// one place.
#pragma once

#include <cstdint>

namespace zel {

// A connect's result from the RTSP connection's (ZEL_HTTP_* of
// http/http_io.h): ZELCAST_OK, ZELCAST_ERR_TIMEOUT for a time-out, else
// ZELCAST_ERR_CONNECT. A disconnect or release from another thread that
// ended the attempt (`aborted`) gives ZELCAST_ERR_ABORTED instead.
uint32_t connect_result(uint32_t connection_result, bool aborted) noexcept;

// A call that failed because another thread's disconnect or release ended
// its wait reports that (ZELCAST_ERR_ABORTED), not the failure the wait saw.
uint32_t unless_aborted(uint32_t result, bool aborted) noexcept;

} // namespace zel
