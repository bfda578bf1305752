// Plays one source to several speakers at once, one independent client per
// speaker in one process, for the sync measurements of the end-to-end tests
// (the floor of the method: two clients, no group).
//   zelcast-e2e-multi [--alac|--pcm] [--encrypt KEYFILE] [--playout-delay INDEX:MS] SOURCE HOST:PORT...
//   --encrypt        every client encrypts its audio (KEYFILE: the speaker's PEM key)
//   --playout-delay  (repeatable) client INDEX plays with this playout delay
//                    (zelcast_client_set_playout_delay_ms) instead of the
//                    default: its sync packets put that much less the
//                    speaker's latency between their two RTP times, to see
//                    how a receiver turns that difference into its playing
//                    instant.
//
// With --group, the speakers play as one group of the library instead, run
// by a script of commands:
//   zelcast-e2e-multi --group [--alac|--pcm] [--encrypt KEYFILE] [--late INDEX]...
//                     SOURCE HOST:PORT... [-- COMMAND...]
//   --late INDEX  (repeatable) target INDEX is connected but not added at the
//                 start (add:INDEX adds it)
// Commands, in order (default: play wait-end):
//   play[:START]        the group plays SOURCE (from START seconds)
//   sleep:SECONDS       wait
//   pause  resume  stop
//   seek:SECONDS        set the group's position
//   add:INDEX  remove:INDEX
//   offset:INDEX:US     the member's play offset, microseconds
//   wait-end[:SECONDS]  wait (default 300 s) for the end of the source
//   wait-left:INDEX[:SECONDS]  wait (default 30 s) for member INDEX to leave
// Each command prints "CMD result N ns T" (T: CLOCK_MONOTONIC at its return);
// group events print "event CODE INDEX TEXT1 TEXT2" (INDEX -1: no member),
// the clients' own "client-event INDEX CODE TEXT1 TEXT2". After the script
// (and the speakers' lead, when it waited for the end) the group is
// released and the clients disconnected. Exits 0 when every connect and
// command went well.
// Every client connects first; then one thread per client calls play_audio,
// all released together, so the handshakes run side by side. Each prints
//   "play INDEX start_ns S end_ns E result R"
// (CLOCK_MONOTONIC around its play_audio call). Waits for every source to
// end, lets the speakers play out, stops and disconnects them. Exits 0 when
// every connect, play and end went well.
#include "zelcast/zelcast.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Member {
  zelcast_client *client = nullptr;
  std::string host;
  uint16_t port = 0;
  std::atomic<bool> ended{false};
  uint32_t play_result = 99;
  long long start_ns = 0, end_ns = 0;
};

long long mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void on_event(zelcast_client *, uint32_t event, const char *, const char *, void *data) {
  if (event == ZELCAST_EVENT_STOPPED) static_cast<Member *>(data)->ended = true;
}

// Releases every waiting thread at once when the last one arrives.
class Gate {
public:
  explicit Gate(size_t n) : left_(n) {}
  void arrive_and_wait() {
    std::unique_lock l(m_);
    if (--left_ == 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(l, [this] { return left_ == 0; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t left_;
};


// --- the group mode -----------------------------------------------------------

// Reads a PEM key file into the library's key setting. False: unreadable.
bool use_key_file(const char *path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return f && zelcast_set_key_text(s.str().c_str()) == 0;
}

bool parse_host_port(const std::string &a, std::string &host, uint16_t &port) {
  size_t colon = a.rfind(':');
  host = a.substr(0, colon);
  port = static_cast<uint16_t>(colon == std::string::npos ? 5000 : std::atoi(a.c_str() + colon + 1));
  return !host.empty() && port != 0;
}

// What the group's and the clients' listeners saw, for the waits.
class GroupState {
public:
  explicit GroupState(std::vector<zelcast_client *> clients) : clients_(std::move(clients)) {}

  int index_of(const zelcast_client *c) const {
    for (size_t k = 0; k < clients_.size(); ++k)
      if (clients_[k] == c) return static_cast<int>(k);
    return -1;
  }
  void note(uint32_t event, int index) {
    std::lock_guard l(m_);
    if (event == ZELCAST_EVENT_STOPPED) ++ends_;
    if (event == ZELCAST_EVENT_GROUP_MEMBER_LEFT && index >= 0) left_.push_back(index);
    cv_.notify_all();
  }
  // Waits until more than `seen` ends have come, or `seconds` go by.
  bool wait_end(int seen, double seconds) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return ends_ > seen; });
  }
  bool wait_left(int index, double seconds) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] {
      for (int k : left_)
        if (k == index) return true;
      return false;
    });
  }

private:
  const std::vector<zelcast_client *> clients_;
  std::mutex m_;
  std::condition_variable cv_;
  int ends_ = 0;
  std::vector<int> left_;
};

std::mutex g_print_mutex;

void on_group_event(zelcast_group *, zelcast_client *member, uint32_t event, const char *t1, const char *t2,
                    void *data) {
  auto *state = static_cast<GroupState *>(data);
  int index = state->index_of(member);
  {
    std::lock_guard l(g_print_mutex);
    std::printf("event %u %d %s %s\n", event, index, t1 && *t1 ? t1 : "-", t2 && *t2 ? t2 : "-");
    std::fflush(stdout);
  }
  state->note(event, index);
}

void on_member_event(zelcast_client *client, uint32_t event, const char *t1, const char *t2, void *data) {
  std::lock_guard l(g_print_mutex);
  std::printf("client-event %d %u %s %s\n", static_cast<GroupState *>(data)->index_of(client), event,
              t1 && *t1 ? t1 : "-", t2 && *t2 ? t2 : "-");
  std::fflush(stdout);
}

std::vector<std::string> split_command(const std::string &s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, ':'))
    out.push_back(part);
  return out;
}

struct GroupRun {
  zelcast_group *group = nullptr;
  std::vector<zelcast_client *> clients;
  GroupState *state = nullptr;
  const char *source = nullptr;
  bool waited_for_end = false;
  int ends_waited = 0;
};

// One command of the script; 99 for one not understood.
uint32_t run_group_command(GroupRun &g, const std::string &command) {
  std::vector<std::string> a = split_command(command);
  const std::string &verb = a[0];
  auto member = [&](size_t at) -> zelcast_client * {
    if (a.size() <= at) return nullptr;
    long k = std::strtol(a[at].c_str(), nullptr, 10);
    return k >= 0 && static_cast<size_t>(k) < g.clients.size() ? g.clients[static_cast<size_t>(k)] : nullptr;
  };
  if (verb == "play" && a.size() <= 2)
    return zelcast_group_play_audio(g.group, g.source, a.size() == 2 ? std::atoll(a[1].c_str()) : 0, -15.0f);
  if (verb == "sleep" && a.size() == 2) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(a[1].c_str())));
    return 0;
  }
  if (verb == "pause") return zelcast_group_pause(g.group);
  if (verb == "resume") return zelcast_group_resume(g.group);
  if (verb == "stop") return zelcast_group_stop(g.group);
  if (verb == "seek" && a.size() == 2) return zelcast_group_set_progress(g.group, std::atoll(a[1].c_str()));
  if (verb == "add" && member(1)) return zelcast_group_add(g.group, member(1));
  if (verb == "remove" && member(1)) return zelcast_group_remove(g.group, member(1));
  if (verb == "offset" && a.size() == 3 && member(1))
    return zelcast_group_set_member_offset(g.group, member(1), static_cast<int32_t>(std::atol(a[2].c_str())));
  if (verb == "wait-end" && a.size() <= 2) {
    // Each wait takes one end, also one that came before it.
    double limit = a.size() == 2 ? std::atof(a[1].c_str()) : 300.0;
    g.waited_for_end = true;
    return g.state->wait_end(g.ends_waited++, limit) ? 0 : 1;
  }
  if (verb == "wait-left" && a.size() <= 3 && member(1)) {
    double limit = a.size() == 3 ? std::atof(a[2].c_str()) : 30.0;
    return g.state->wait_left(std::atoi(a[1].c_str()), limit) ? 0 : 1;
  }
  std::fprintf(stderr, "zelcast-e2e-multi: unknown command %s\n", command.c_str());
  return 99;
}

int group_main(int argc, char **argv) {
  // The lines a test reads are the commands' and the events'.
  zelcast_set_log_listener(nullptr, nullptr, ZELCAST_LOG_WARNING);
  int alac = 1, encrypt = 0;
  std::vector<size_t> late;
  int i = 2;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0'; ++i) {
    if (!std::strcmp(argv[i], "--pcm")) {
      alac = 0;
    } else if (!std::strcmp(argv[i], "--alac")) {
      alac = 1;
    } else if (!std::strcmp(argv[i], "--encrypt") && i + 1 < argc) {
      encrypt = 1;
      if (!use_key_file(argv[++i])) {
        std::fprintf(stderr, "zelcast-e2e-multi: cannot use the key file %s\n", argv[i]);
        return 2;
      }
    } else if (!std::strcmp(argv[i], "--late") && i + 1 < argc) {
      late.push_back(static_cast<size_t>(std::strtoul(argv[++i], nullptr, 10)));
    } else {
      std::fprintf(stderr, "zelcast-e2e-multi: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  int targets_end = i + 1;
  while (targets_end < argc && std::strcmp(argv[targets_end], "--") != 0)
    ++targets_end;
  if (targets_end - i < 2) {
    std::fprintf(stderr, "usage: zelcast-e2e-multi --group [options] SOURCE HOST:PORT... [-- COMMAND...]\n");
    return 2;
  }
  std::vector<std::string> script;
  for (int k = targets_end + 1; k < argc; ++k)
    script.emplace_back(argv[k]);
  if (script.empty()) script = {"play", "wait-end"};

  GroupRun g;
  g.source = argv[i];
  std::vector<std::pair<std::string, uint16_t>> targets;
  for (int k = i + 1; k < targets_end; ++k) {
    std::string host;
    uint16_t port = 0;
    zelcast_client *c = parse_host_port(argv[k], host, port) ? zelcast_client_new() : nullptr;
    if (!c) {
      std::fprintf(stderr, "zelcast-e2e-multi: bad target %s (or no client)\n", argv[k]);
      for (zelcast_client *made : g.clients)
        zelcast_client_release(made);
      return 2;
    }
    zelcast_client_set_encode(c, alac);
    zelcast_client_set_encrypt(c, encrypt);
    g.clients.push_back(c);
    targets.emplace_back(host, port);
  }
  GroupState state(g.clients);
  g.state = &state;
  g.group = zelcast_group_new();
  bool ok = g.group != nullptr;
  if (ok) zelcast_group_set_event_listener(g.group, on_group_event, &state);
  // Every client connects first; the ones not late join the group at once.
  for (size_t k = 0; ok && k < g.clients.size(); ++k) {
    zelcast_client *c = g.clients[k];
    zelcast_client_set_event_listener(c, on_member_event, &state);
    uint32_t r = zelcast_client_connect(c, targets[k].first.c_str(), targets[k].second, 5000);
    std::printf("connect %s:%u result %u\n", targets[k].first.c_str(), targets[k].second, r);
    ok = r == 0;
  }
  for (size_t k = 0; ok && k < g.clients.size(); ++k) {
    if (std::find(late.begin(), late.end(), k) != late.end()) continue;
    uint32_t r = zelcast_group_add(g.group, g.clients[k]);
    std::printf("add %zu result %u\n", k, r);
    ok = r == 0;
  }
  std::fflush(stdout);
  for (size_t k = 0; ok && k < script.size(); ++k) {
    uint32_t r = run_group_command(g, script[k]);
    {
      std::lock_guard l(g_print_mutex);
      std::printf("%s result %u ns %lld\n", script[k].c_str(), r, mono_ns());
      std::fflush(stdout);
    }
    ok = r == 0;
  }
  // What the speakers still hold after the last packet.
  if (ok && g.waited_for_end) std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  if (g.group) zelcast_group_release(g.group);
  for (zelcast_client *c : g.clients) {
    zelcast_client_disconnect(c);
    zelcast_client_release(c);
  }
  zelcast_set_key_text(nullptr);
  std::printf("done %s\n", ok ? "ok" : "failed");
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && !std::strcmp(argv[1], "--group")) return group_main(argc, argv);
  int alac = 1;
  int encrypt = 0;
  int i = 1;
  std::vector<std::pair<size_t, uint32_t>> delays;  // (client index, ms)
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (!std::strcmp(argv[i], "--pcm")) {
      alac = 0;
    } else if (!std::strcmp(argv[i], "--alac")) {
      alac = 1;
    } else if (!std::strcmp(argv[i], "--encrypt") && i + 1 < argc) {
      encrypt = 1;
      if (!use_key_file(argv[++i])) {
        std::fprintf(stderr, "zelcast-e2e-multi: cannot use the key file %s\n", argv[i]);
        return 2;
      }
    } else if (!std::strcmp(argv[i], "--playout-delay") && i + 1 < argc) {
      char *end = nullptr;
      long index = std::strtol(argv[++i], &end, 10);
      long ms = end && *end == ':' ? std::strtol(end + 1, nullptr, 10) : 0;
      if (index < 0 || ms <= 0 || ms > 10000) {
        std::fprintf(stderr, "zelcast-e2e-multi: --playout-delay INDEX:MS (MS 1 to 10,000)\n");
        return 2;
      }
      delays.emplace_back(static_cast<size_t>(index), static_cast<uint32_t>(ms));
    } else {
      std::fprintf(stderr, "zelcast-e2e-multi: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: zelcast-e2e-multi [--alac|--pcm] SOURCE HOST:PORT...\n");
    return 2;
  }
  const char *source = argv[i++];
  std::vector<std::unique_ptr<Member>> members;
  for (; i < argc; ++i) {
    auto m = std::make_unique<Member>();
    std::string a = argv[i];
    size_t colon = a.rfind(':');
    m->host = a.substr(0, colon);
    m->port = static_cast<uint16_t>(colon == std::string::npos ? 5000 : std::atoi(a.c_str() + colon + 1));
    members.push_back(std::move(m));
  }
  bool ok = true;
  for (auto &m : members) {
    m->client = zelcast_client_new();
    if (!m->client) return 1;
    zelcast_client_set_event_listener(m->client, on_event, m.get());
    zelcast_client_set_encode(m->client, alac);
    zelcast_client_set_encrypt(m->client, encrypt);
    uint32_t r = zelcast_client_connect(m->client, m->host.c_str(), m->port, 5000);
    std::printf("connect %s:%u result %u\n", m->host.c_str(), m->port, r);
    ok = ok && r == 0;
  }
  std::fflush(stdout);
  for (auto [index, ms] : delays)
    if (index < members.size()) ok = ok && zelcast_client_set_playout_delay_ms(members[index]->client, ms) == 0;
  if (ok) {
    Gate gate(members.size());
    std::vector<std::thread> threads;
    for (auto &m : members) {
      threads.emplace_back([&gate, m = m.get(), source] {
        gate.arrive_and_wait();
        m->start_ns = mono_ns();
        m->play_result = zelcast_client_play_audio(m->client, source, 0, -15.0f);
        m->end_ns = mono_ns();
      });
    }
    for (auto &t : threads)
      t.join();
    for (size_t k = 0; k < members.size(); ++k) {
      const Member &m = *members[k];
      std::printf("play %zu start_ns %lld end_ns %lld result %u\n", k, m.start_ns, m.end_ns, m.play_result);
      ok = ok && m.play_result == 0;
    }
    std::fflush(stdout);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  auto all_ended = [&members] {
    for (auto &m : members)
      if (!m->ended) return false;
    return true;
  };
  while (ok && !all_ended() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ok = ok && all_ended();
  // What the speakers still hold: a second of sync delay, their latency, a margin.
  if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  for (auto &m : members) {
    if (ok) ok = zelcast_client_stop(m->client) == 0;
    zelcast_client_disconnect(m->client);
    zelcast_client_release(m->client);
  }
  std::printf("done %s\n", ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
