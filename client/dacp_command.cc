// Reads a remote-control request's URI and Active-Remote header as the
// events of a command or as a question of the speaker.
#include "client/dacp_command.h"

#include <cstring>
#include <string_view>

#include "zelcast/zelcast.h"

namespace zel {
namespace {

// Compares a request's Active-Remote value first and reads its URI only on a match. String views
// cut the URI into a name and a query; the name is looked up among the commands, then among the
// four requests that need their query or ask a question, and a name found in neither becomes one
// catch-all event. Separators are found in the raw text and percent-decoding comes last, so an
// encoded "&" stays inside its value. Texts are copied into the returned DacpRequest, which keeps
// no pointer into the URI.
constexpr std::string_view kPrefix = "/ctrl-int/1/";

// A row of the tables below, its name compared whole and case-sensitively. For a command, has_text
// decides whether the name goes along as text; set_properties does not read it and gives every
// event a text.
struct Named {
  std::string_view name;
  uint32_t event;
  bool has_text;
};

constexpr Named kCommands[] = {
    {"previtem", ZELCAST_EVENT_PREVIOUS, false},
    {"nextitem", ZELCAST_EVENT_NEXT, false},
    {"pause", ZELCAST_EVENT_PAUSE, false},
    {"playpause", ZELCAST_EVENT_PLAYPAUSE, false},
    {"play", ZELCAST_EVENT_REMOTE_PLAY, true},
    {"stop", ZELCAST_EVENT_REMOTE_STOP, true},
    {"playresume", ZELCAST_EVENT_REMOTE_RESUME, true},
    {"beginff", ZELCAST_EVENT_REMOTE_FAST_FORWARD, true},
    {"beginrew", ZELCAST_EVENT_REMOTE_REWIND, true},
    {"volumeup", ZELCAST_EVENT_REMOTE_VOLUME_UP, true},
    {"volumedown", ZELCAST_EVENT_REMOTE_VOLUME_DOWN, true},
    {"mutetoggle", ZELCAST_EVENT_REMOTE_MUTE_TOGGLE, true},
    {"shuffle_songs", ZELCAST_EVENT_REMOTE_SHUFFLE_SONGS, true},
};

constexpr Named kProperties[] = {
    {"dmcp.device-volume", ZELCAST_EVENT_VOLUME, true},
    {"dacp.shufflestate", ZELCAST_EVENT_REMOTE_SHUFFLE_STATE, true},
    {"dacp.repeatstate", ZELCAST_EVENT_REMOTE_REPEAT_STATE, true},
    {"dmcp.volume", ZELCAST_EVENT_REMOTE_VOLUME_LEVEL, true},
    {"dacp.playingtime", ZELCAST_EVENT_REMOTE_PLAYING_TIME, true},
};

// Parameters that say which speaker or session a setproperty is for.
constexpr std::string_view kQualifiers[] = {"speaker-id", "include-speaker-id", "session-id"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `part` percent-decoded to `out` (holding `used` bytes), cut to fit
// with its zero; returns the new length.
size_t append_decoded(char (&out)[kDacpValueBytes], size_t used, std::string_view part) {
  for (size_t i = 0; i < part.size() && used + 1 < sizeof out; ++i) {
    char c = part[i];
    int hi = 0, lo = 0;
    // An escape needs two hex digits after it: "%41" gives "A", while "%zz" or a "%4" at the end
    // is kept as it stands.
    if (c == '%' && i + 2 < part.size() && (hi = hex_digit(part[i + 1])) >= 0 &&
        (lo = hex_digit(part[i + 2])) >= 0) {
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Control characters (a decoded line break, a zero) are left out: the
    // text goes to the application's log lines and displays as it is.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    out[used++] = c;
  }
  out[used] = '\0';
  return used;
}

// Copies `text` as it is (no decoding), control characters left out.
void set_text(char (&out)[kDacpValueBytes], std::string_view text) {
  size_t used = 0;
  for (size_t i = 0; i < text.size() && used + 1 < sizeof out; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != 0x7F) out[used++] = text[i];
  out[used] = '\0';
}

// Takes the next slot without a bounds check: set_properties tests the count before each call, and
// the other callers add a single event to an empty request.
DacpEvent &add_event(DacpRequest &r, uint32_t code, bool has_text) {
  DacpEvent &e = r.events[r.count++];
  e.code = code;
  e.has_text = has_text;
  e.text[0] = '\0';
  return e;
}

// Resetting the count makes the catch-all the request's sole event. Its text keeps any percent
// escapes undecoded.
void other(DacpRequest &r, std::string_view text) {
  r.kind = DacpKind::command;
  r.count = 0;
  set_text(add_event(r, ZELCAST_EVENT_REMOTE_OTHER, true).text, text);
}

// Finds parameter `name` in `query` ("a=1&b=2") and its raw value.
bool find_param(std::string_view query, std::string_view name, std::string_view &value) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = item.find('=');
    // The first item of that name wins, and one without "=" is found with an empty value.
    if (item.substr(0, eq) == name) {
      value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
      return true;
    }
  }
  return false;
}

void set_properties(DacpRequest &r, std::string_view query) {
  r.kind = DacpKind::command;
  while (!query.empty() && r.count < kDacpMaxEvents) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    if (name.empty()) continue;
    bool qualifier = false;
    for (std::string_view q : kQualifiers)
      qualifier |= name == q;
    // Skipped before add_event, so qualifiers use up none of the kDacpMaxEvents slots. A query of
    // qualifiers alone leaves the count at 0, which the caller turns into the catch-all event.
    if (qualifier) continue;
    const Named *known = nullptr;
    for (const Named &p : kProperties)
      if (name == p.name) known = &p;
    if (known) {
      append_decoded(add_event(r, known->event, true).text, 0, value);
    } else {
      DacpEvent &e = add_event(r, ZELCAST_EVENT_REMOTE_PROPERTY, true);
      // Each append starts at the length the one before returned, so a long name may leave no room
      // for the value, but the text still ends in a zero.
      size_t used = append_decoded(e.text, 0, name);
      used = append_decoded(e.text, used, "=");
      append_decoded(e.text, used, value);
    }
  }
}

} // namespace

bool dacp_remote_matches(const char *header_value, uint32_t expected) noexcept {
  if (!header_value || expected == 0) return false;
  // The header's value is the decimal number, without leading zeros.
  char text[12];
  // Digits are written backwards from the end: 305 puts down 5, 0, 3, and text + at then reads
  // "305". The largest value, 4294967295, takes ten digits and the zero, which fit.
  size_t at = sizeof text - 1;
  text[at] = '\0';
  do {
    text[--at] = static_cast<char>('0' + expected % 10);
    expected /= 10;
  } while (expected != 0);
  return std::strcmp(header_value, text + at) == 0;
}

DacpRequest dacp_parse_request(const char *uri) noexcept {
  DacpRequest r{};
  r.kind = DacpKind::none;
  if (!uri || !*uri) return r;
  std::string_view text(uri);
  if (text.substr(0, kPrefix.size()) != kPrefix) {
    other(r, text);
    return r;
  }
  std::string_view rest = text.substr(kPrefix.size());
  size_t q = rest.find('?');
  std::string_view name = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  for (const Named &c : kCommands) {
    // Comparing whole names keeps "play", "playpause" and "playresume" apart whatever their order
    // in the table.
    if (name != c.name) continue;
    r.kind = DacpKind::command;
    set_text(add_event(r, c.event, c.has_text).text, c.has_text ? c.name : std::string_view{});
    return r;
  }
  if (name == "setproperty") {
    set_properties(r, query);
    if (r.count == 0) other(r, rest);
    return r;
  }
  std::string_view value;
  if (name == "getproperty") {
    r.kind = DacpKind::get_property;
    if (find_param(query, "properties", value)) append_decoded(r.properties, 0, value);
    return r;
  }
  if (name == "playstatusupdate") {
    r.kind = DacpKind::play_status;
    if (find_param(query, "revision-number", value)) {
      uint64_t n = 0;
      for (char c : value) {
        // The range test comes before the multiplication, so n stays far below the 64-bit limit.
        // Reading stops at the first non-digit: "12x" gives 12. A number past 32 bits ends as 0,
        // the same as none named.
        if (c < '0' || c > '9' || n > 0xFFFFFFFFu) break;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      r.revision = n > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(n);
    }
    return r;
  }
  if (name == "getspeakers") {
    r.kind = DacpKind::get_speakers;
    return r;
  }
  other(r, rest);
  return r;
}

DacpRequest dacp_request_parse(const char *uri, const char *active_remote,
                               uint32_t expected_remote) noexcept {
  if (dacp_remote_matches(active_remote, expected_remote)) return dacp_parse_request(uri);
  DacpRequest r{};
  r.kind = DacpKind::none;
  return r;
}

} // namespace zel
