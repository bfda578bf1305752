// Remote-control requests from the speaker: answers, the Active-Remote
// check, the command table and the events they raise on the client.
#include "tests/client/client_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/dacp_server.h"
#include "client/group.h"
#include "rtsp/rtsp_client.h"
#include "runtime/log.h"
#include "tests/client/dmap_reader.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection to the remote-control port.
class Remote {
public:
  // Connects to 127.0.0.1:port, from `source` when given (another loopback
  // address, to play a host that is not the speaker).
  explicit Remote(uint16_t port, const char *source = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (source) {
      inet_pton(AF_INET, source, &a.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~Remote() { close(fd_); }
  bool connected() const { return connected_; }
  void send_text(const std::string &s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until `count` responses have arrived or the time runs out.
  std::string read_responses(size_t count, std::chrono::milliseconds timeout) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      size_t n = 0;
      for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1))
        ++n;
      if (n >= count && got.size() >= 4 && got.compare(got.size() - 4, 4, "\r\n\r\n") == 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[1024];
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // One response with its body (by its Content-Length), or what came
  // before the time ran out.
  std::string read_reply(std::chrono::milliseconds timeout) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t at = got.find("Content-Length: ");
        size_t length = at < head ? std::stoul(got.substr(at + 16)) : 0;
        if (got.size() >= head + 4 + length) break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[1024];
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // True when the server closed the connection within the time, without
  // sending anything (a close with our request unread resets it).
  bool closed_within(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    ssize_t r = recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

private:
  int fd_ = -1;
  bool connected_ = false;
};

class DacpTest : public ClientTest {
protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_EQ(connect(), 0u);
    remote_id = std::to_string(rtsp_client_get_active_remote(client->rtsp));
  }
  std::string request(const std::string &uri, const std::string &active_remote) {
    std::string r = "GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!active_remote.empty()) r += "Active-Remote: " + active_remote + "\r\n";
    return r + "\r\n";
  }
  std::string remote_id;
};

constexpr const char *kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

TEST_F(DacpTest, CommandsWithTheRightActiveRemoteRaiseEvents) {
  struct Case {
    const char *uri;
    uint32_t event;
  };
  const Case cases[] = {
      {"/ctrl-int/1/previtem", ZELCAST_EVENT_PREVIOUS},
      {"/ctrl-int/1/nextitem", ZELCAST_EVENT_NEXT},
      {"/ctrl-int/1/pause", ZELCAST_EVENT_PAUSE},
      {"/ctrl-int/1/playpause", ZELCAST_EVENT_PLAYPAUSE},
      {"/ctrl-int/1/play", ZELCAST_EVENT_REMOTE_PLAY},
      {"/ctrl-int/1/volumedown", ZELCAST_EVENT_REMOTE_VOLUME_DOWN},
      {"/ctrl-int/1/setproperty?dacp.repeatstate=2", ZELCAST_EVENT_REMOTE_REPEAT_STATE},
      {"/ctrl-int/1/something-new", ZELCAST_EVENT_REMOTE_OTHER},
  };
  for (const auto &c : cases) {
    Remote remote(zelcast_client_get_dacp_port(client));
    ASSERT_TRUE(remote.connected());
    remote.send_text(request(c.uri, remote_id));
    EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk) << c.uri;
    ASSERT_TRUE(log.wait_for(c.event, scaled(2000ms))) << c.uri;
    auto e = log.events().back();
    // The four older commands carry no text; the others their name or value.
    EXPECT_EQ(e.text1.empty(), c.event <= ZELCAST_EVENT_PLAYPAUSE) << c.uri;
    EXPECT_EQ(e.text2, "127.0.0.1");
  }
}

TEST_F(DacpTest, VolumeIsStoredBeforeTheEvent) {
  Remote remote(zelcast_client_get_dacp_port(client));
  remote.send_text(request("/ctrl-int/1/setproperty?dmcp.device-volume=-15.000000", remote_id));
  EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk);
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_VOLUME, scaled(2000ms)));
  EXPECT_EQ(log.events().back().text1, "-15.000000");
  EXPECT_FLOAT_EQ(client->volume, -15.0f);
}

TEST_F(DacpTest, UnauthenticatedRequestsAreAnsweredButIgnored) {
  Remote remote(zelcast_client_get_dacp_port(client));
  // Active-Remote must be the session's value exactly as the session wrote
  // it: no sign, no leading zero, nothing after the digits.
  for (const auto &r :
       {request("/ctrl-int/1/nextitem", ""),
        request("/ctrl-int/1/nextitem", std::to_string(std::stoul(remote_id) ^ 1u)),
        request("/ctrl-int/1/nextitem", "not-a-number"), request("/ctrl-int/1/nextitem", remote_id + "abc"),
        request("/ctrl-int/1/nextitem", remote_id + " "), request("/ctrl-int/1/nextitem", "0" + remote_id),
        request("/ctrl-int/1/nextitem", "+" + remote_id),
        request("/ctrl-int/1/nextitem", remote_id + "0000000000")}) {
    remote.send_text(r);
    EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk) << r;
  }
  std::this_thread::sleep_for(scaled(200ms));
  EXPECT_TRUE(log.events().empty());
}

TEST_F(DacpTest, KeepAliveRequestsAreAnsweredAndDispatchedInOrder) {
  // One request after the other on the same connection, as a speaker sends
  // them (the server reads one message per receive: no pipelining).
  Remote remote(zelcast_client_get_dacp_port(client));
  remote.send_text(request("/ctrl-int/1/nextitem", remote_id));
  EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk);
  remote.send_text(request("/ctrl-int/1/previtem", remote_id));
  EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk);
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_PREVIOUS, scaled(2000ms)));
  auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].code, ZELCAST_EVENT_NEXT);
  EXPECT_EQ(events[1].code, ZELCAST_EVENT_PREVIOUS);
}

// The speaker's questions get the client's own values in DMAP, on one
// connection kept open from one request to the next.
TEST_F(DacpTest, QuestionsAreAnsweredInDmapWithTheClientsValues) {
  Remote remote(zelcast_client_get_dacp_port(client));
  remote.send_text(request("/ctrl-int/1/setproperty?dmcp.device-volume=-15.000000", remote_id));
  EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk);
  // A repeat state the speaker sets is the player's from then on.
  remote.send_text(request("/ctrl-int/1/setproperty?dacp.repeatstate=2", remote_id));
  EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk);
  struct Case {
    const char *uri, *code, *item;
    uint32_t value;
  };
  const Case cases[] = {
      {"/ctrl-int/1/getproperty?properties=dmcp.volume", "cmgt", "cmvo", 50},
      {"/ctrl-int/1/playstatusupdate?revision-number=1", "cmst", "caps", 2},
      {"/ctrl-int/1/getspeakers", "casp", "mstt", 200},
      {"/ctrl-int/1/getproperty?properties=dacp.repeatstate", "cmgt", "carp", 2},
      {"/ctrl-int/1/playstatusupdate?revision-number=1", "cmst", "carp", 2},
  };
  for (const auto &c : cases) {
    remote.send_text(request(c.uri, remote_id));
    std::string reply = remote.read_reply(scaled(2000ms));
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/x-dmap-tagged\r\n", 0), 0u)
        << c.uri << ": " << reply;
    std::string code;
    test::DmapItems items = test::read_dmap(reply.substr(reply.find("\r\n\r\n") + 4), &code);
    EXPECT_EQ(code, c.code) << c.uri;
    EXPECT_EQ(items.u32(c.item) & (c.value < 256 ? 0xFF : 0xFFFFFFFF), c.value) << c.uri;
  }
  // Another remote asks and learns nothing.
  remote.send_text(request("/ctrl-int/1/getproperty?properties=dmcp.volume", "1"));
  EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk);
}

// At the cap a new connection is served at once: the one that has waited
// longest for a request gives way, the others stay.
TEST_F(DacpTest, AtTheCapTheIdlestConnectionGivesWay) {
  const uint16_t port = zelcast_client_get_dacp_port(client);
  std::vector<std::unique_ptr<Remote>> idle;
  for (uint32_t i = 0; i < DACP_MAX_CONNECTIONS; ++i) {
    idle.push_back(std::make_unique<Remote>(port));
    // The second one has begun a request, and waits like the others.
    if (i == 1) idle.back()->send_text("GET /ctrl-int/1/pa");
    std::this_thread::sleep_for(50ms);
  }
  Remote fresh(port);
  const auto start = std::chrono::steady_clock::now();
  fresh.send_text(request("/ctrl-int/1/nextitem", remote_id));
  EXPECT_EQ(fresh.read_responses(1, scaled(2000ms)), kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(1000ms));
  EXPECT_TRUE(idle[0]->closed_within(scaled(1000ms)));
  for (size_t i = 1; i < idle.size(); ++i)
    EXPECT_FALSE(idle[i]->closed_within(100ms)) << i;
  // The next one takes the place of the one that began its request first.
  Remote next(port);
  next.send_text(request("/ctrl-int/1/previtem", remote_id));
  EXPECT_EQ(next.read_responses(1, scaled(2000ms)), kOk);
  EXPECT_TRUE(idle[1]->closed_within(scaled(1000ms)));
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_PREVIOUS, scaled(2000ms)));
  EXPECT_EQ(log.count(ZELCAST_EVENT_PAUSE), 0u);
}

// Requests are framed whole: one split over two segments is served once,
// and two sent in one segment are two commands, in order.
TEST_F(DacpTest, SplitAndPipelinedRequestsAreEachServed) {
  Remote remote(zelcast_client_get_dacp_port(client));
  std::string next = request("/ctrl-int/1/nextitem", remote_id);
  remote.send_text(next.substr(0, 20));
  std::this_thread::sleep_for(200ms);
  remote.send_text(next.substr(20));
  EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk);
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_NEXT, scaled(2000ms)));

  remote.send_text(request("/ctrl-int/1/previtem", remote_id) + request("/ctrl-int/1/pause", remote_id));
  EXPECT_EQ(remote.read_responses(2, scaled(2000ms)), std::string(kOk) + kOk);
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_PAUSE, scaled(2000ms)));
  auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].code, ZELCAST_EVENT_PREVIOUS);
  EXPECT_EQ(events[2].code, ZELCAST_EVENT_PAUSE);
}

// Only the speaker may send commands: another host's connection is closed
// before anything is read or answered.
TEST_F(DacpTest, AConnectionFromAnotherAddressGetsNothing) {
  Remote other(zelcast_client_get_dacp_port(client), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  other.send_text(request("/ctrl-int/1/pause", remote_id));
  EXPECT_TRUE(other.closed_within(scaled(2000ms)));
  std::this_thread::sleep_for(scaled(200ms));
  EXPECT_TRUE(log.events().empty());
  // The speaker itself is still served.
  Remote speaker_side(zelcast_client_get_dacp_port(client));
  speaker_side.send_text(request("/ctrl-int/1/pause", remote_id));
  EXPECT_EQ(speaker_side.read_responses(1, scaled(2000ms)), kOk);
  EXPECT_TRUE(log.wait_for(ZELCAST_EVENT_PAUSE, scaled(2000ms)));
}

// The 5 s bound is on the whole request, not on each read: a request
// dripped a byte at a time is cut off and never acted on.
TEST_F(DacpTest, ADrippedRequestIsCutOffAtItsDeadline) {
  Remote remote(zelcast_client_get_dacp_port(client));
  std::string r = request("/ctrl-int/1/pause", remote_id);
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (size_t i = 0; i < r.size() && !closed; ++i) {
    remote.send_text(r.substr(i, 1));
    closed = remote.closed_within(250ms);
  }
  if (!closed) closed = remote.closed_within(scaled(5000ms));
  EXPECT_TRUE(closed);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, scaled(8000ms));
  EXPECT_TRUE(log.events().empty());
}

TEST_F(DacpTest, SilentConnectionIsClosedAfterFiveSeconds) {
  Remote remote(zelcast_client_get_dacp_port(client));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(remote.closed_within(scaled(8000ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
}

// Remote-control requests carry no or tiny bodies: a larger declared body,
// or a header block past its bound, ends the connection at once.
TEST_F(DacpTest, OversizedRequestsEndTheConnection) {
  const std::string head = "POST /ctrl-int/1/nextitem HTTP/1.1\r\nActive-Remote: " + remote_id + "\r\n";
  for (const std::string &r :
       {head + "Content-Length: 4294967295\r\n\r\nabc",
        head + "Content-Length: " + std::to_string(DACP_MAX_BODY_BYTES + 1) + "\r\n\r\n",
        head + "X-Pad: " + std::string(DACP_MAX_HEADER_BYTES, 'p')}) {
    Remote remote(zelcast_client_get_dacp_port(client));
    remote.send_text(r);
    EXPECT_TRUE(remote.closed_within(scaled(3000ms))) << r.substr(0, 80);
  }
  EXPECT_TRUE(log.events().empty());
}

// Listeners run on the client's event thread, not on the server's: a
// disconnect made inside a remote-control event stops the server and the
// session.
TEST_F(DacpTest, DisconnectInsideARemoteControlEvent) {
  static std::atomic<uint32_t> result{99};
  zelcast_client_set_event_listener(
      client,
      [](zelcast_client *c, uint32_t, const char *, const char *, void *) {
        result = zelcast_client_disconnect(c);
      },
      nullptr);
  Remote remote(zelcast_client_get_dacp_port(client));
  remote.send_text(request("/ctrl-int/1/pause", remote_id));
  remote.read_responses(1, scaled(2000ms));
  for (int i = 0; i < 200 && result == 99; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(zelcast_client_isconnected(client), 0);
}

// A listener that takes its time holds up only the later events of its
// client: every request is answered at once, and the events come one at a
// time, on one thread, in the order the requests were sent.
TEST_F(DacpTest, ASlowListenerSeesEveryEventInOrderOneAtATime) {
  struct Slow {
    std::mutex m;
    std::vector<std::string> volumes;
    std::vector<std::thread::id> threads;
    std::atomic<int> inside{0}, most_inside{0};
  } slow;
  zelcast_client_set_event_listener(
      client,
      [](zelcast_client *, uint32_t code, const char *t1, const char *, void *data) {
        auto *s = static_cast<Slow *>(data);
        int now = ++s->inside;
        s->most_inside = std::max(s->most_inside.load(), now);
        std::this_thread::sleep_for(100ms);
        {
          std::lock_guard l(s->m);
          s->volumes.push_back(code == ZELCAST_EVENT_VOLUME && t1 ? t1 : "other");
          s->threads.push_back(std::this_thread::get_id());
        }
        --s->inside;
      },
      &slow);
  // Five connections, two requests each, as fast as they are answered.
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < 5; ++c) {
    Remote remote(zelcast_client_get_dacp_port(client));
    for (int r = 0; r < 2; ++r) {
      remote.send_text(
          request("/ctrl-int/1/setproperty?dmcp.device-volume=-" + std::to_string(2 * c + r), remote_id));
      EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk);
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(800ms)) << "answers waited for the listener";
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(slow.m);
      if (slow.volumes.size() >= 10) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard l(slow.m);
  ASSERT_EQ(slow.volumes.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(slow.volumes[static_cast<size_t>(i)], "-" + std::to_string(i));
  EXPECT_EQ(slow.most_inside.load(), 1);
  EXPECT_EQ(std::count(slow.threads.begin(), slow.threads.end(), slow.threads[0]), 10);
  EXPECT_FLOAT_EQ(client->volume, -9.0f) << "the last volume the speaker sent is stored";
}

// The source's end is an event of the client like the remote's: while the
// listener sleeps in a volume event, the stream plays on to its end, and the
// end's events come after the volume, on the same thread, never at once.
TEST_F(DacpTest, TheSourcesEndWaitsItsTurnBehindASlowRemoteEvent) {
  struct Seen {
    std::mutex m;
    std::vector<uint32_t> codes;
    std::vector<std::thread::id> threads;
    std::atomic<int> inside{0}, most_inside{0};
  } seen;
  zelcast_client_set_event_listener(
      client,
      [](zelcast_client *, uint32_t code, const char *, const char *, void *data) {
        auto *s = static_cast<Seen *>(data);
        int now = ++s->inside;
        s->most_inside = std::max(s->most_inside.load(), now);
        if (code == ZELCAST_EVENT_VOLUME) std::this_thread::sleep_for(3s);
        {
          std::lock_guard l(s->m);
          s->codes.push_back(code);
          s->threads.push_back(std::this_thread::get_id());
        }
        --s->inside;
      },
      &seen);
  ASSERT_EQ(zelcast_client_play_audio(client, source("slow-end", 0.5).c_str(), 0, -20.0f), 0u);
  Remote remote(zelcast_client_get_dacp_port(client));
  remote.send_text(request("/ctrl-int/1/setproperty?dmcp.device-volume=-12", remote_id));
  EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk);
  // The end (0.5 s, the lead and the margin: about 2.4 s) comes meanwhile.
  const size_t packets = (44100 / 2 + 351) / 352;
  EXPECT_TRUE(speaker.wait_for_audio(kLeadInPackets + packets, scaled(3000ms))) << "the stream waited";
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard l(seen.m);
      if (seen.codes.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard l(seen.m);
  ASSERT_EQ(seen.codes, (std::vector<uint32_t>{ZELCAST_EVENT_VOLUME, ZELCAST_EVENT_STOPPED}));
  EXPECT_EQ(seen.threads[0], seen.threads[1]);
  EXPECT_EQ(seen.most_inside.load(), 1);
}

// The last release made while a listener call is in flight returns at once,
// drops the events still waiting, and the client is freed once that call
// has returned.
TEST_F(DacpTest, NoEventStartsAfterTheLastReleaseWhichNeverWaitsForTheListener) {
  static std::atomic<int> calls{0};
  static std::atomic<bool> inside{false};
  static std::atomic<bool> freed{false};
  static std::atomic<bool> freed_while_inside{false};
  zelcast_client *own = zelcast_client_new();
  ASSERT_NE(own, nullptr);
  zelcast_client_set_event_listener(
      own,
      [](zelcast_client *, uint32_t, const char *, const char *, void *) {
        inside = true;
        ++calls;
        std::this_thread::sleep_for(300ms);
        inside = false;
      },
      nullptr);
  zelcast_client_set_release_listener(
      own,
      [](void *) {
        freed_while_inside = inside.load();
        freed = true;
      },
      nullptr);
  ASSERT_EQ(zelcast_client_connect(own, "127.0.0.1", speaker.rtsp_port(), 2000), 0u);
  std::string id = std::to_string(rtsp_client_get_active_remote(own->rtsp));
  {
    Remote remote(zelcast_client_get_dacp_port(own));
    for (int i = 0; i < 5; ++i) {
      remote.send_text(request("/ctrl-int/1/nextitem", id));
      EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk);
    }
  }
  for (int i = 0; i < 200 && !inside; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(inside);
  const auto t0 = std::chrono::steady_clock::now();
  zelcast_client_release(own);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(100ms)) << "the release waited for the listener";
  const int at_release = calls;
  for (int i = 0; i < 400 && !freed; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(freed);
  EXPECT_FALSE(freed_while_inside) << "freed before the listener call returned";
  // The call in flight finished; none of the waiting ones started.
  EXPECT_EQ(calls, at_release);
  EXPECT_LT(at_release, 5);
}

// The last reference may go inside a remote-control event: the teardown
// then runs on a thread of its own and waits for the event thread.
TEST_F(DacpTest, LastReleaseInsideARemoteControlEvent) {
  static std::atomic<bool> released{false};
  zelcast_client *own = zelcast_client_new();
  ASSERT_NE(own, nullptr);
  zelcast_client_set_event_listener(
      own,
      [](zelcast_client *c, uint32_t, const char *, const char *, void *) {
        zelcast_client_release(c);
        released = true;
      },
      nullptr);
  ASSERT_EQ(zelcast_client_connect(own, "127.0.0.1", speaker.rtsp_port(), 2000), 0u);
  std::string id = std::to_string(rtsp_client_get_active_remote(own->rtsp));
  Remote remote(zelcast_client_get_dacp_port(own));
  remote.send_text(request("/ctrl-int/1/nextitem", id));
  EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk);
  EXPECT_TRUE(remote.closed_within(scaled(3000ms))) << "the teardown stops the server";
  EXPECT_TRUE(released);
}

// ---- Floods of connections ----------------------------------------------------
// Each runs in a child process of its own (this test binary started again
// for the one test), so the descriptor limits it sets and the sockets it
// opens never touch the test runner.

constexpr const char *kFloodEnv = "ZEL_DACP_FLOOD_CHILD";

int count_entries(const char *dir) {
  int n = 0;
  if (DIR *d = opendir(dir)) {
    while (const dirent *e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A connection that starts a request and never finishes it, or -1.
int open_slow_connection(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// 1,000 slow connections from the speaker's own address, each dripping a
// byte a second for three seconds, then closed; afterwards one whole command
// must be served. The process's threads and the server's descriptors are
// sampled throughout.
void flood_scenario(bool low_descriptor_limit) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = low_descriptor_limit ? 1024 : std::min<rlim_t>(lim.rlim_max, 8192);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

  static std::atomic<int> pauses{0}, accept_failures{0};
  set_log_sink([](LogLevel, const char *line,
                  void *) { accept_failures += std::strstr(line, "accept failed") != nullptr; },
               nullptr);
  dacp_server *d = dacp_server_new();
  ASSERT_NE(d, nullptr);
  dacp_server_set_listener(
      d,
      [](dacp_server *, uint32_t event, const char *, const char *, void *) {
        pauses += event == ZELCAST_EVENT_PAUSE;
      },
      nullptr);
  dacp_server_set_active_remote(d, 4242);
  ASSERT_EQ(dacp_server_start_for_speaker(d, "127.0.0.1", "127.0.0.1"), 0u);
  const uint16_t port = dacp_server_get_port(d);
  const std::string head = "GET /ctrl-int/1/pause HTTP/1.1\r\nActive-Remote: 4242\r\n";

  const int base_threads = count_entries("/proc/self/task");
  const int base_fds = count_entries("/proc/self/fd");
  int max_threads = base_threads, max_server_fds = base_fds;
  std::vector<int> slow;
  auto sample = [&] {
    max_threads = std::max(max_threads, count_entries("/proc/self/task"));
    max_server_fds = std::max(max_server_fds, count_entries("/proc/self/fd") - static_cast<int>(slow.size()));
  };
  const auto stop_at = std::chrono::steady_clock::now() + scaled(15000ms);
  // With the low limit the attack goes on until this process has no
  // descriptor left, so the server's accepts fail too.
  int refused_here = 0;
  for (int i = 0; std::chrono::steady_clock::now() < stop_at; ++i) {
    if (i >= 1000 && (!low_descriptor_limit || refused_here > 0 || i >= 1200)) break;
    int fd = open_slow_connection(port);
    if (fd < 0) {
      ++refused_here; // out of descriptors in this process: part of the attack
      continue;
    }
    slow.push_back(fd);
    if (i % 25 == 0) sample();
  }
  // With the table full, every descriptor the server frees is taken by one
  // more connection, which then waits for an accept that has none left.
  for (int i = 0; low_descriptor_limit && i < 50; ++i) {
    int fd = open_slow_connection(port);
    if (fd >= 0) slow.push_back(fd);
    std::this_thread::sleep_for(20ms);
  }
  for (int round = 0; round < 3 && std::chrono::steady_clock::now() < stop_at; ++round) {
    std::string drip = round == 0 ? head : "X";
    for (int fd : slow)
      (void)::send(fd, drip.data(), drip.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    sample();
    std::this_thread::sleep_for(1000ms);
    sample();
  }
  const size_t opened = slow.size();
  for (int fd : slow)
    close(fd);
  slow.clear();

  // Remote control works again: the next whole command is served.
  bool served = false;
  auto give_up = std::chrono::steady_clock::now() + scaled(10000ms);
  while (!served && std::chrono::steady_clock::now() < give_up) {
    Remote remote(port);
    if (remote.connected()) {
      remote.send_text(head + "\r\n");
      served = remote.read_responses(1, 1000ms) == kOk;
    }
    if (!served) std::this_thread::sleep_for(200ms);
  }
  for (int i = 0; i < 100 && served && pauses == 0; ++i)
    std::this_thread::sleep_for(10ms);
  std::printf("flood (descriptor limit %llu): %zu slow connections open at once, %d not opened here; "
              "threads %d at start, %d at most; server descriptors %d at start, %d at most; "
              "accept failures logged %d; next command %s\n",
              static_cast<unsigned long long>(lim.rlim_cur), opened, refused_here, base_threads, max_threads,
              base_fds, max_server_fds, accept_failures.load(), served ? "served" : "NOT served");
  EXPECT_TRUE(served);
  EXPECT_EQ(pauses.load(), 1);
  if (low_descriptor_limit) {
    EXPECT_GT(accept_failures.load(), 0) << "the server never ran out of descriptors";
  }
  // One thread and two descriptors (socket, wake-up channel) per served
  // connection, and one accepted socket on its way to being closed.
  EXPECT_LE(max_threads, base_threads + static_cast<int>(DACP_MAX_CONNECTIONS));
  EXPECT_LE(max_server_fds, base_fds + 2 * static_cast<int>(DACP_MAX_CONNECTIONS) + 1);
  dacp_server_release(d);
  set_log_sink(nullptr, nullptr);
}

// Runs this test again in a child process with `mode` in kFloodEnv, and
// waits for it (stopped by its PID if it overruns).
void run_flood_in_child(const char *mode) {
  if (const char *m = std::getenv(kFloodEnv)) {
    flood_scenario(std::string(m) == "low-descriptor-limit");
    return;
  }
#ifdef ZEL_TEST_EMULATED
  // The user-mode emulator cannot start a second guest program: the flood
  // runs in this process, where the descriptor limit must stay as it is.
  if (std::string(mode) != "default")
    GTEST_SKIP() << "needs a child process, which the emulator cannot start";
  flood_scenario(false);
  return;
#endif
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self(4096, '\0');
  ssize_t len = readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(len, 0);
  self.resize(static_cast<size_t>(len));
  std::vector<std::string> env_text;
  for (char **e = environ; *e; ++e)
    env_text.emplace_back(*e);
  env_text.push_back(std::string(kFloodEnv) + "=" + mode);
  std::vector<char *> envp, argv{self.data(), filter.data(), nullptr};
  for (auto &e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  auto give_up = std::chrono::steady_clock::now() + scaled(90000ms);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the flood child did not finish in time";
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(DacpFlood, SlowConnectionsLeaveFixedThreadsAndDescriptors) {
  run_flood_in_child("default");
}

TEST(DacpFlood, RemoteControlRecoversFromRunningOutOfDescriptors) {
  run_flood_in_child("low-descriptor-limit");
}

} // namespace
} // namespace zel::test
