// zelcast-play's account of a play: the status line, the source's end as the
// library's events tell it, and the exit code with the closing lines. Plain
// values in, text out, so that every outcome can be checked without a
// speaker.
#pragma once

#include <zelcast/zelcast.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelplay {

// zelcast-play's exit codes; a signal that ends it gives 128 + its number.
enum Exit : int {
  kExitPlayed = 0,     // played to its end on every speaker given, or stopped with q
  kExitFailed = 1,     // nothing played, or the play ended for a fault (printed)
  kExitUsage = 2,      // bad options
  kExitEndedEarly = 3, // the source ended before its announced duration
  kExitPartial = 4,    // played, but not on every speaker given
  // A network source failed: it stalled past its limit or could not be reopened.
  kExitSourceFailed = 5,
};

// 130 for SIGINT, 143 for SIGTERM.
inline int exit_for_signal(int signal) {
  return 128 + signal;
}

// "M:SS" of whole seconds; negative counts as 0.
std::string clock_text(int64_t seconds);

// The source's end as the events tell it. Written on the library's event
// threads, read by the main loop.
class SourceEnd {
public:
  // Takes ZELCAST_EVENT_SOURCE_ENDED_EARLY (text1 the position reached,
  // text2 the announced duration, both milliseconds as decimal text),
  // ZELCAST_EVENT_STOPPED and ZELCAST_EVENT_SOURCE_FAILED (text1 the
  // result, text2 the position reached: the play is over too). False for
  // every other event.
  bool take(uint32_t event, const char *text1, const char *text2);
  bool ended() const { return ended_; }
  bool early() const { return early_; }
  // 0, or the result a failed network source gave.
  uint32_t failure() const { return failure_; }
  int64_t reached_ms() const { return reached_ms_; } // -1: not told
  int64_t duration_ms() const { return duration_ms_; }

private:
  std::atomic<bool> ended_{false}, early_{false};
  std::atomic<int64_t> reached_ms_{-1}, duration_ms_{-1};
  std::atomic<uint32_t> failure_{0};
};

// The line printed for a network source's buffering events (50, 51, 53),
// without a line break; empty for every other event.
std::string buffering_line(uint32_t event, const char *text1, const char *text2);

// Milliseconds as decimal text (digits only); -1 for NULL or anything else.
int64_t parse_ms(const char *text);

// What the status line shows.
struct Status {
  std::string label; // "Title - Artist", or empty
  bool paused = false;
  bool buffering = false; // a network source's buffer is dry
  int64_t position_s = 0, duration_s = 0;
  float volume_db = 0;
  size_t speakers = 0; // a group's members playing; 0 for one speaker
};

// The line a terminal redraws (without the carriage return): label, state,
// position, volume and, for a group, its speakers. A label that would make
// the line wider than `columns` (0: no limit) is cut to fit.
std::string status_line(const Status &s, size_t columns);
// The line written every ten seconds when standard error is no terminal.
std::string progress_line(const Status &s);
// "vol -12.0 dB", or "vol muted" at -144 dB and below.
std::string volume_text(float db);

// A speaker of a group that did not play to the end: left out at the start
// or lost on the way.
struct Missing {
  std::string name;   // as given
  std::string reason; // why, as a phrase
};

// How a play ended, as the main loop saw it.
struct Ending {
  std::string source;
  int signal = 0;      // the signal that ended it; 0: none
  bool quit = false;   // the q key
  bool failed = false; // ended for a fault that was printed already
  bool ended = false;  // the source's end came
  bool early = false;  // ... before its announced duration
  uint32_t source_failure = 0; // the result a failed network source ended with
  int64_t reached_ms = -1, duration_ms = -1;
  bool group = false;
  size_t speakers = 0; // a group's members at the end
  std::vector<Missing> missing;
};

struct Verdict {
  int code = kExitFailed;
  std::string text; // the closing lines, each ending in a line break
};

// The exit code and the closing lines. A signal wins, then a fault, then q,
// then a network source's failure (kExitSourceFailed), then the source's
// end; a source that ended early gives kExitEndedEarly before a speaker
// missing gives kExitPartial, and the missing speakers are named in every
// case.
Verdict conclude(const Ending &e);

} // namespace zelplay
