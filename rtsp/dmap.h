// DMAP-tagged track metadata, the body of a SET_PARAMETER request with
// Content-Type application/x-dmap-tagged: items of a four-character code, a
// 32-bit big-endian length and that many bytes, here one "mlit" listing item
// holding the title ("minm"), the artist ("asar") and the album ("asal").
// Bytes in, bytes out: no socket and no client.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zel {

struct TrackText {
  std::string_view title, artist, album; // UTF-8; an empty field is left out
};

// The "mlit" item with the non-empty fields in the order title, artist,
// album. Throws std::bad_alloc only. A field longer than a DMAP length can
// tell is cut to fit.
std::vector<uint8_t> build_dmap_track(const TrackText &track);

} // namespace zel
