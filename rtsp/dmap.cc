// Builds the DMAP item that tells a speaker the title, artist and album of
// the track it plays.
#include "rtsp/dmap.h"

#include <algorithm>
#include <array>
#include <limits>

namespace zel {
namespace {

constexpr size_t kItemHead = 8; // four-character code and 32-bit length

void put_head(std::vector<uint8_t> &out, const char (&code)[5], size_t length) {
  out.insert(out.end(), code, code + 4);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(length >> shift));
}

} // namespace

std::vector<uint8_t> build_dmap_track(const TrackText &track) {
  struct Field {
    const char (&code)[5];
    std::string_view value;
  };
  const std::array<Field, 3> fields = {
      {{"minm", track.title}, {"asar", track.artist}, {"asal", track.album}}};
  // Each inner item and the container must state their length in 32 bits.
  constexpr size_t kMaxValue = std::numeric_limits<uint32_t>::max() / 4 - kItemHead;
  size_t inner = 0;
  for (const Field &f : fields)
    if (!f.value.empty()) inner += kItemHead + std::min(f.value.size(), kMaxValue);
  std::vector<uint8_t> out;
  out.reserve(kItemHead + inner);
  put_head(out, "mlit", inner);
  for (const Field &f : fields) {
    if (f.value.empty()) continue;
    std::string_view v = f.value.substr(0, kMaxValue);
    put_head(out, f.code, v.size());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

} // namespace zel
