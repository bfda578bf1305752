// zelcast-play's status line, its reading of the end events and its closing
// verdict.
#include "tools/zelcast_play_status.h"

#include <cmath>
#include <csignal>
#include <cstdio>

namespace zelplay {

// Turns a play's events and state into text and an exit code, printing nothing itself.
// SourceEnd::take stores the source's end in atomics for another thread to read, using parse_ms on
// the event texts, while buffering_line words the buffering events. status_line and progress_line
// render a Status, and conclude maps an Ending to the closing lines and code. Times go through
// clock_text, which has no hours: 3725 seconds give "62:05".
std::string clock_text(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return buf;
}

int64_t parse_ms(const char *text) {
  // -1 cannot be mistaken for a parsed value, because a minus sign is rejected below.
  if (!text || !*text) return -1;
  int64_t n = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    // Checked before multiplying, as signed overflow is undefined. The bound leaves room for a
    // last digit of 9, so the few values at the very top, INT64_MAX included, also give -1.
    if (n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

bool SourceEnd::take(uint32_t event, const char *text1, const char *text2) {
  if (event == ZELCAST_EVENT_SOURCE_ENDED_EARLY) {
    // The figures are stored before the flag that publishes them.
    reached_ms_ = parse_ms(text1);
    duration_ms_ = parse_ms(text2);
    // Leaves ended_ alone: only a stopped or failed event sets that.
    early_ = true;
    return true;
  }
  if (event == ZELCAST_EVENT_STOPPED) {
    ended_ = true;
    return true;
  }
  if (event == ZELCAST_EVENT_SOURCE_FAILED) {
    const int64_t code = parse_ms(text1);
    reached_ms_ = parse_ms(text2);
    // An unreadable, zero or too large code becomes the general failure, since 0 would read as no
    // failure at all.
    failure_ = code > 0 && code <= UINT32_MAX ? static_cast<uint32_t>(code) : uint32_t{ZELCAST_ERR_FAILED};
    // Stored last, so a reader that sees ended_ set also sees the failure and position.
    ended_ = true;
    return true;
  }
  return false;
}

std::string buffering_line(uint32_t event, const char *text1, const char *text2) {
  // Unreadable text gives -1, and integer division turns -1 / 1000 into 0, so the clock shows
  // 0:00. The silence is divided as a double and needs its own clamp, or it would print "-0.0".
  const int64_t a = parse_ms(text1), b = parse_ms(text2);
  switch (event) {
  case ZELCAST_EVENT_BUFFERING_STARTED:
    return "buffering at " + clock_text(a / 1000) + " (the source is slow)";
  case ZELCAST_EVENT_BUFFERING_ENDED: {
    char silence[32];
    std::snprintf(silence, sizeof silence, "%.1f", static_cast<double>(b < 0 ? 0 : b) / 1000.0);
    return "playing on at " + clock_text(a / 1000) + " after " + silence + " s of silence";
  }
  case ZELCAST_EVENT_SOURCE_REOPENED:
    return "the source's connection broke: reopened at " + clock_text(a / 1000);
  default: return {};
  }
}

std::string volume_text(float db) {
  if (db <= -144.0f) return "vol muted";
  char buf[32];
  std::snprintf(buf, sizeof buf, "vol %.1f dB", static_cast<double>(db));
  return buf;
}

namespace {

// The first `bytes` bytes of UTF-8 text, cut before a continuation byte.
std::string cut_utf8(const std::string &text, size_t bytes) {
  // Also guarantees that text[bytes] below is a real byte of the text.
  if (text.size() <= bytes) return text;
  // Steps back while the cut would split a character: "caféx" cut at 4 lands on the second byte of
  // é, so the result is "caf".
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xc0) == 0x80)
    --bytes;
  return text.substr(0, bytes);
}

// "on 1 speaker", "on 3 speakers".
std::string on_speakers(size_t n) {
  return "on " + std::to_string(n) + (n == 1 ? " speaker" : " speakers");
}

std::string join_missing(const std::vector<Missing> &missing) {
  std::string out;
  for (const Missing &m : missing)
    out += (out.empty() ? "" : ", ") + m.name + " (" + m.reason + ")";
  return out;
}

} // namespace

std::string status_line(const Status &s, size_t columns) {
  // The blank after "paused" makes it as wide as "playing", so the clock stays put when pausing.
  std::string rest = std::string(s.paused      ? "paused "
                                 : s.buffering ? "buffering"
                                               : "playing") +
                     " " + clock_text(s.position_s) + " / " + clock_text(s.duration_s) + "  " +
                     volume_text(s.volume_db);
  if (s.speakers > 0) rest += "  " + on_speakers(s.speakers);
  if (s.label.empty()) return rest;
  const std::string gap = "  ";
  // The line leaves its last column free: a terminal that wraps there would
  // start a new line at each redraw.
  size_t room = s.label.size();
  if (columns > 0) {
    // With 80 columns and a rest of 40 bytes, used is 43 and the label gets 37. Lengths are bytes,
    // so a label with multibyte characters may be cut earlier than its width requires. The rest
    // itself is never cut.
    size_t used = rest.size() + gap.size() + 1;
    room = columns > used ? columns - used : 0;
  }
  if (room == 0) return rest;
  std::string label = s.label;
  // A room of 10 gives at most 7 bytes and three dots; under 3 there is no space for dots and the
  // label is simply cut.
  if (label.size() > room) label = cut_utf8(label, room >= 3 ? room - 3 : room) + (room >= 3 ? "..." : "");
  return label + gap + rest;
}

std::string progress_line(const Status &s) {
  std::string line = clock_text(s.position_s) + " / " + clock_text(s.duration_s);
  if (!s.label.empty()) line = s.label + "  " + line;
  if (s.speakers > 0) line += " " + on_speakers(s.speakers);
  return line;
}

Verdict conclude(const Ending &e) {
  Verdict v;
  auto say = [&](const std::string &line) { v.text += "zelcast-play: " + line + "\n"; };
  const bool partial = !e.missing.empty();
  if (e.signal != 0) {
    say(e.signal == SIGTERM ? "terminated" : "interrupted");
    v.code = exit_for_signal(e.signal);
  } else if (e.failed || (!e.quit && !e.ended)) {
    // Also reached when the play stopped with neither q nor the source's end. Adds no line of its
    // own here.
    v.code = kExitFailed;
  } else if (e.quit) {
    say("stopped");
    v.code = partial ? kExitPartial : kExitPlayed;
  } else if (e.source_failure != 0) {
    // An unknown position is left out instead of being shown as 0:00.
    std::string at = e.reached_ms >= 0 ? " at " + clock_text(e.reached_ms / 1000) : "";
    std::string why = e.source_failure == ZELCAST_ERR_SOURCE_STALLED ? "it stalled for too long"
                      : e.source_failure == ZELCAST_ERR_SOURCE_LOST
                          ? "its connection broke and it cannot be sought back"
                          : "error " + std::to_string(e.source_failure);
    say("the source failed" + at + ": " + why + " (" + e.source + ")");
    v.code = kExitSourceFailed;
  } else if (e.early) {
    std::string at = e.reached_ms >= 0 ? " at " + clock_text(e.reached_ms / 1000) : "";
    std::string of = e.duration_ms >= 0 ? " of " + clock_text(e.duration_ms / 1000) : "";
    // Reached 61000 of 180000 ms reads "ended early at 1:01 of 3:00".
    say("the source ended early" + at + of + " (" + e.source + ")");
    v.code = kExitEndedEarly;
  } else {
    say("played " + e.source + " to its end" + (e.group ? " " + on_speakers(e.speakers) : ""));
    v.code = partial ? kExitPartial : kExitPlayed;
  }
  // Runs after every branch and leaves the code as chosen, so an interrupted play keeps 130 and
  // still names its missing speakers. The total is a sum, so e.speakers must not include the
  // missing: 2 playing and 1 missing read "1 of 3".
  if (partial)
    say("not played on " + std::to_string(e.missing.size()) + " of " +
        std::to_string(e.speakers + e.missing.size()) + " speakers: " + join_missing(e.missing));
  return v;
}

} // namespace zelplay
