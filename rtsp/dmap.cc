// Writes DMAP items: the track text a speaker shows and the remote-control
// answers.
#include "rtsp/dmap.h"

#include <algorithm>
#include <limits>

namespace zel {
namespace {

constexpr size_t kItemHead = 8; // four-character code and 32-bit length
// Every item, containers included, must state its length in 32 bits; a
// value is cut well below that so the containers around it still can.
constexpr size_t kMaxValue = std::numeric_limits<uint32_t>::max() / 4 - kItemHead;

void put_length(uint8_t *at, size_t length) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
}

} // namespace

void DmapWriter::head(Code code, size_t length) {
  out_.insert(out_.end(), code, code + 4);
  out_.resize(out_.size() + 4);
  put_length(out_.data() + out_.size() - 4, length);
}

DmapWriter &DmapWriter::begin(Code code) {
  open_.push_back(out_.size());
  head(code, 0);
  return *this;
}

DmapWriter &DmapWriter::end() {
  if (open_.empty()) return *this;
  const size_t at = open_.back();
  open_.pop_back();
  put_length(out_.data() + at + 4, std::min<size_t>(out_.size() - at - kItemHead, 0xFFFFFFFFu));
  return *this;
}

DmapWriter &DmapWriter::u8(Code code, uint8_t value) {
  head(code, 1);
  out_.push_back(value);
  return *this;
}

DmapWriter &DmapWriter::u32(Code code, uint32_t value) {
  head(code, 4);
  for (int shift = 24; shift >= 0; shift -= 8)
    out_.push_back(static_cast<uint8_t>(value >> shift));
  return *this;
}

DmapWriter &DmapWriter::u64(Code code, uint64_t value) {
  head(code, 8);
  for (int shift = 56; shift >= 0; shift -= 8)
    out_.push_back(static_cast<uint8_t>(value >> shift));
  return *this;
}

DmapWriter &DmapWriter::text(Code code, std::string_view value) {
  value = value.substr(0, kMaxValue);
  head(code, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
  return *this;
}

DmapWriter &DmapWriter::bytes(Code code, std::span<const uint8_t> value) {
  value = value.first(std::min(value.size(), kMaxValue));
  head(code, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
  return *this;
}

std::vector<uint8_t> DmapWriter::take() {
  while (!open_.empty())
    end();
  return std::move(out_);
}

std::vector<uint8_t> build_dmap_track(const TrackText &track) {
  DmapWriter w;
  w.begin("mlit");
  if (!track.title.empty()) w.text("minm", track.title);
  if (!track.artist.empty()) w.text("asar", track.artist);
  if (!track.album.empty()) w.text("asal", track.album);
  return w.take();
}

} // namespace zel
