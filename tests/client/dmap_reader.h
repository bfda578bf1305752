// Reads a DMAP answer in the tests: the outer item's code and its children.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zel::test {

struct DmapItems {
  std::vector<std::string> order;           // child codes as they came
  std::map<std::string, std::string> value; // the first child of each code
  size_t count(const std::string &code) const {
    size_t n = 0;
    for (const auto &c : order)
      n += c == code;
    return n;
  }
  uint64_t number(const std::string &code) const {
    auto it = value.find(code);
    uint64_t v = 0;
    if (it != value.end())
      for (unsigned char c : it->second)
        v = v << 8 | c;
    return v;
  }
  uint8_t u8(const std::string &code) const { return static_cast<uint8_t>(number(code)); }
  uint32_t u32(const std::string &code) const { return static_cast<uint32_t>(number(code)); }
  std::string text(const std::string &code) const {
    auto it = value.find(code);
    return it == value.end() ? std::string() : it->second;
  }
};

inline uint32_t dmap_length(const std::string &b, size_t at) {
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i)
    n = n << 8 | static_cast<unsigned char>(b[at + i]);
  return n;
}

// The children of the one outer item of `bytes`; *code gets its code (empty
// when the bytes are no single well-formed item). `ignore_length` reads the
// children to the end whatever the outer length says.
inline DmapItems read_dmap(const std::string &bytes, std::string *code, bool ignore_length = false) {
  DmapItems items;
  code->clear();
  if (bytes.size() < 8) return items;
  size_t end = ignore_length ? bytes.size() : 8 + dmap_length(bytes, 4);
  if (end != bytes.size()) return items;
  *code = bytes.substr(0, 4);
  for (size_t at = 8; at + 8 <= end;) {
    std::string c = bytes.substr(at, 4);
    uint32_t n = dmap_length(bytes, at + 4);
    if (at + 8 + n > end) {
      code->clear();
      return items;
    }
    items.order.push_back(c);
    items.value.emplace(c, bytes.substr(at + 8, n));
    at += 8 + n;
  }
  return items;
}

} // namespace zel::test
