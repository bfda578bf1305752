// DMAP-tagged data: items of a four-character code, a 32-bit big-endian
// length and that many bytes, a container item holding further items. The
// body of a SET_PARAMETER request with Content-Type
// application/x-dmap-tagged (one "mlit" listing item with the title, the
// artist and the album) and of the remote-control server's answers to the
// speaker. Bytes in, bytes out: no socket and no client.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zel {

// Builds one DMAP item tree in order: begin() opens a container, end()
// closes the last one open and fills in its length. Throws std::bad_alloc
// only. Values longer than a DMAP length can tell are cut to fit.
class DmapWriter {
public:
  using Code = const char (&)[5];

  DmapWriter &begin(Code code);
  DmapWriter &end();
  DmapWriter &u8(Code code, uint8_t value);
  DmapWriter &u32(Code code, uint32_t value);
  DmapWriter &u64(Code code, uint64_t value);
  DmapWriter &text(Code code, std::string_view value);
  DmapWriter &bytes(Code code, std::span<const uint8_t> value);
  // The bytes so far, every container closed.
  std::vector<uint8_t> take();

private:
  void head(Code code, size_t length);
  std::vector<uint8_t> out_;
  std::vector<size_t> open_; // where each open container's head starts
};

struct TrackText {
  std::string_view title, artist, album; // UTF-8; an empty field is left out
};

// The "mlit" item with the non-empty fields in the order title, artist,
// album. Throws std::bad_alloc only. A field longer than a DMAP length can
// tell is cut to fit.
std::vector<uint8_t> build_dmap_track(const TrackText &track);

} // namespace zel
