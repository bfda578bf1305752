// zelcast-play's speaker discovery on the public API: a scan printed as a
// table, and a speaker chosen by name for playing.
#include "tools/zelcast_play_discovery.h"

#include <arpa/inet.h>
#include <zelcast/zelcast.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace zelcast_play {
namespace {

// Scans the network for speakers and turns the result into either a printed table or the settings
// for one play. Both paths hold the library's list in a Scan that lives for one function, so
// find_speaker copies what it keeps into Found before returning. use_speaker_name sits on top: it
// lets IPv4 text through untouched, looks other targets up with find_speaker, then overwrites the
// caller's host, port, codec and encryption. Names are compared after folding ASCII letters only.
std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Lists set bits from the lowest up. A bit without a name appears as its number, so 0x22 with the
// four codec names gives "ALAC,5"; no bits at all gives "-".
std::string bits_text(uint32_t bits, const char *const *names, size_t count) {
  std::string out;
  for (uint32_t n = 0; n < 32; ++n) {
    if (!(bits & (1u << n))) continue;
    if (!out.empty()) out += ',';
    out += n < count ? names[n] : std::to_string(n);
  }
  return out.empty() ? "-" : out;
}

std::string codecs_text(uint32_t bits) {
  static const char *const names[] = {"PCM", "ALAC", "AAC", "AAC-ELD"};
  return bits_text(bits, names, 4);
}

std::string encryption_text(uint32_t bits) {
  static const char *const names[] = {"none", "RSA"};
  return bits_text(bits, names, 2);
}

// Owns a scan's list.
struct Scan {
  zelcast_speaker_info *list = nullptr;
  uint32_t count = 0;
  uint32_t result = 0;
  explicit Scan(double timeout_s) {
    // A negative timeout counts as 0, and fractions of a second survive: 2.5 becomes 2500.
    result = zelcast_scan(static_cast<uint32_t>(std::max(0.0, timeout_s) * 1000), &list, &count);
  }
  ~Scan() { zelcast_speaker_list_free(list, count); }
  // A copy would free the same list a second time.
  Scan(const Scan &) = delete;
  Scan &operator=(const Scan &) = delete;
};

} // namespace

int list_speakers(double timeout_s) {
  Scan scan(timeout_s);
  if (scan.result != ZELCAST_OK) {
    std::fprintf(stderr, "zelcast-play: cannot browse for speakers (no multicast interface)\n");
    return 1;
  }
  // The pointers lead into scan's list, so they are good only while scan lives; sorting them
  // leaves the list itself in its original order.
  std::vector<const zelcast_speaker_info *> rows;
  for (uint32_t i = 0; i < scan.count; ++i)
    rows.push_back(&scan.list[i]);
  std::sort(rows.begin(), rows.end(), [](auto *a, auto *b) { return lower(a->name) < lower(b->name); });
  std::printf("%-32s %-21s %-16s %-18s %-10s %s\n", "NAME", "ADDRESS", "MODEL", "CODECS", "ENCRYPTION",
              "PASSWORD");
  for (const zelcast_speaker_info *s : rows) {
    std::string where = std::string(s->address) + ":" + std::to_string(s->port);
    std::printf("%-32s %-21s %-16s %-18s %-10s %s\n", s->name, where.c_str(), s->model[0] ? s->model : "-",
                codecs_text(s->codecs).c_str(), encryption_text(s->encryption).c_str(),
                s->password ? "yes" : "no");
  }
  // Goes to standard error so that standard output carries just the table. Finding no speaker is
  // still exit code 0.
  std::fprintf(stderr, "zelcast-play: %u speaker%s found\n", scan.count, scan.count == 1 ? "" : "s");
  return 0;
}

Lookup find_speaker(const std::string &name, double timeout_s, Found &out) {
  Scan scan(timeout_s);
  // A failed scan looks like an unknown name, so use_speaker_name goes on with the target as a
  // host name.
  if (scan.result != ZELCAST_OK) return Lookup::not_found;
  std::string want = lower(name);
  const zelcast_speaker_info *exact = nullptr;
  std::vector<const zelcast_speaker_info *> prefixed;
  for (uint32_t i = 0; i < scan.count; ++i) {
    std::string have = lower(scan.list[i].name);
    // An exact match beats prefixes wherever it stands in the list: "kitchen" picks "Kitchen" even
    // beside "Kitchen 2". Among exact duplicates the last one wins.
    if (have == want)
      exact = &scan.list[i];
    else if (have.compare(0, want.size(), want) == 0)
      prefixed.push_back(&scan.list[i]);
  }
  if (!exact && prefixed.size() > 1) {
    std::fprintf(stderr, "zelcast-play: \"%s\" names %zu speakers:", name.c_str(), prefixed.size());
    for (auto *s : prefixed)
      std::fprintf(stderr, " \"%s\"", s->name);
    std::fprintf(stderr, "\n");
    return Lookup::refused;
  }
  const zelcast_speaker_info *s = exact ? exact : prefixed.empty() ? nullptr : prefixed[0];
  if (!s) return Lookup::not_found;
  int encrypt = 0, alac = 0;
  if (zelcast_speaker_playable(s, &encrypt, &alac) != ZELCAST_OK) {
    std::fprintf(stderr, "zelcast-play: cannot play to \"%s\" (codecs %s, encryption %s%s)\n", s->name,
                 codecs_text(s->codecs).c_str(), encryption_text(s->encryption).c_str(),
                 s->password ? ", password" : "");
    return Lookup::refused;
  }
  out.name = s->name;
  out.address = s->address;
  out.port = s->port;
  out.needs_encryption = encrypt != 0;
  out.alac = alac != 0;
  out.takes_pcm = (s->codecs & ZELCAST_CODEC_PCM) != 0;
  // A speaker that announces no codecs counts as taking ALAC, though not PCM.
  out.takes_alac = !s->codecs || (s->codecs & ZELCAST_CODEC_ALAC);
  out.info = *s;
  // The struct copy above took the pointer, not the items, and the list goes when scan is
  // destroyed.
  out.info.txt = nullptr;
  out.info.txt_count = 0;
  return Lookup::found;
}

bool is_address(const std::string &target) {
  in_addr a{};
  return inet_pton(AF_INET, target.substr(0, target.rfind(':')).c_str(), &a) == 1;
}

int use_speaker_name(const std::string &target, double timeout_s, bool codec_chosen, bool have_key,
                     std::string &host, uint16_t &port, bool &alac, bool &encrypt,
                     zelcast_speaker_info *found) {
  if (is_address(target)) return 0;
  Found s;
  switch (find_speaker(target, timeout_s, s)) {
  case Lookup::not_found: return 0;
  case Lookup::refused: return 1;
  case Lookup::found: break;
  }
  host = s.address;
  port = s.port;
  if (s.needs_encryption && !encrypt) {
    if (!have_key) {
      std::fprintf(stderr, "zelcast-play: \"%s\" takes only encrypted audio: give --key FILE\n",
                   s.name.c_str());
      // By now host and port already hold the speaker's address.
      return 2;
    }
    encrypt = true;
  }
  // An explicit choice stands if the speaker takes it; ALAC asked of a PCM-only speaker is
  // replaced by s.alac.
  if (!codec_chosen || (alac ? !s.takes_alac : !s.takes_pcm)) alac = s.alac;
  if (found) {
    *found = s.info;
    // Must follow the codec and encryption decisions above, since it records their outcome.
    found->codecs = alac ? ZELCAST_CODEC_ALAC : ZELCAST_CODEC_PCM;
    found->encryption = encrypt ? ZELCAST_ENCRYPTION_RSA : ZELCAST_ENCRYPTION_NONE;
  }
  std::fprintf(stderr, "zelcast-play: speaker \"%s\" at %s:%u\n", s.name.c_str(), host.c_str(), port);
  return 0;
}

} // namespace zelcast_play
