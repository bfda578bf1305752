// Calls that end others: a disconnect or the last release never waits for a
// connect or a listener, and a failed call leaves its cause in words.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/client_fixture.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback port whose listen queue is full: the kernel drops further SYNs,
// so a connect to it waits until its time-out, as to a host that never
// answers.
class SilentPort {
public:
  SilentPort() {
    server_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(server_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(server_, 0);
    getsockname(server_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the queue: connects that complete at once are queued; the first
    // that does not complete within 50 ms shows it is full.
    for (int i = 0; i < 8; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
      fillers_.push_back(fd);
      fd_set w;
      FD_ZERO(&w);
      FD_SET(fd, &w);
      timeval tv{0, 50000};
      if (select(fd + 1, nullptr, &w, nullptr, &tv) == 0) break;
    }
  }
  ~SilentPort() {
    for (int fd : fillers_)
      close(fd);
    close(server_);
  }
  uint16_t port() const { return port_; }

private:
  int server_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

std::string last_error(zelcast_client *c) {
  char text[512];
  zelcast_client_get_last_error(c, text, sizeof text);
  return text;
}

// A connect waiting for a host that never answers: a disconnect or the last
// release from another thread returns within 100 ms, the connect returns
// ABORTED with a detail that says so, and the release listener hears when
// the client is gone.
TEST(ClientRelease, DisconnectOrReleaseEndsAConnectAtOnce) {
  SilentPort silent;
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "disconnect");
    zelcast_client *cl = zelcast_client_new();
    std::atomic<bool> freed{false};
    zelcast_client_set_release_listener(
        cl, [](void *data) { static_cast<std::atomic<bool> *>(data)->store(true); }, &freed);
    std::atomic<uint32_t> result{99};
    std::thread connecting([&] { result = zelcast_client_connect(cl, "127.0.0.1", silent.port(), 6000); });
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(result.load(), 99u) << "the connect did not wait: the port's queue is not full";
    auto t0 = Clock::now();
    if (release) {
      zelcast_client_release(cl);
    } else {
      EXPECT_EQ(zelcast_client_disconnect(cl), ZELCAST_OK);
    }
    EXPECT_LT(Clock::now() - t0, scaled(100ms));
    connecting.join();
    EXPECT_LT(Clock::now() - t0, scaled(200ms));
    EXPECT_EQ(result.load(), ZELCAST_ERR_ABORTED);
    if (!release) {
      EXPECT_NE(last_error(cl).find("ended by a disconnect"), std::string::npos) << last_error(cl);
      zelcast_client_release(cl);
    }
    auto until = Clock::now() + scaled(2000ms);
    while (!freed && Clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(freed);
  }
}

// A play waiting inside the handshake (a speaker that never answers its
// ANNOUNCE) or inside the source's open (an HTTP server that accepts and
// never answers): a disconnect or the last release from another thread
// returns within 100 ms and the play returns ABORTED.
TEST(ClientRelease, DisconnectOrReleaseEndsAHandshakeOrASourceOpenAtOnce) {
  // Accepts and then says nothing.
  const int http = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(http, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(http, 8), 0);
  getsockname(http, reinterpret_cast<sockaddr *>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/song.mp3";
  const std::string wav = write_indexed_wav("release-handshake", 88200);
  for (bool open : {false, true}) {
    for (bool release : {false, true}) {
      SCOPED_TRACE(std::string(open ? "source open, " : "handshake, ") + (release ? "release" : "disconnect"));
      FakeSpeaker fake;
      if (!open) fake.set_silent("ANNOUNCE");
      zelcast_client *cl = zelcast_client_new();
      std::atomic<bool> freed{false};
      zelcast_client_set_release_listener(
          cl, [](void *data) { static_cast<std::atomic<bool> *>(data)->store(true); }, &freed);
      ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
      std::atomic<uint32_t> result{99};
      std::thread playing(
          [&] { result = zelcast_client_play_audio(cl, open ? url.c_str() : wav.c_str(), 0, -15.0f); });
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(result.load(), 99u) << "the play did not wait";
      auto t0 = Clock::now();
      if (release)
        zelcast_client_release(cl);
      else
        EXPECT_EQ(zelcast_client_disconnect(cl), ZELCAST_OK);
      EXPECT_LT(Clock::now() - t0, scaled(100ms));
      playing.join();
      EXPECT_LT(Clock::now() - t0, scaled(300ms));
      EXPECT_EQ(result.load(), ZELCAST_ERR_ABORTED);
      if (!release) zelcast_client_release(cl);
      // Freed, by whichever thread, before `freed` goes out of scope.
      auto until = Clock::now() + scaled(2000ms);
      while (!freed && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(freed);
    }
  }
  close(http);
  std::remove(wav.c_str());
}

// The last release made while a listener sleeps returns at once; the
// client is freed after the listener returns, and no listener call starts
// after the release.
TEST(ClientRelease, ReleaseWhileAListenerRunsReturnsAtOnce) {
  FakeSpeaker fake;
  struct State {
    std::atomic<int> entered{0};
    std::atomic<bool> listener_done{false};
    std::atomic<bool> freed_after_listener{false};
    std::atomic<bool> freed{false};
  } st;
  zelcast_client *cl = zelcast_client_new();
  zelcast_client_set_event_listener(
      cl,
      [](zelcast_client *, uint32_t code, const char *, const char *, void *data) {
        auto *s = static_cast<State *>(data);
        if (code != ZELCAST_EVENT_CONNECTION_LOST) return;
        s->entered++;
        std::this_thread::sleep_for(1500ms);
        s->listener_done = true;
      },
      &st);
  zelcast_client_set_release_listener(
      cl,
      [](void *data) {
        auto *s = static_cast<State *>(data);
        s->freed_after_listener = s->listener_done.load();
        s->freed = true;
      },
      &st);
  ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
  fake.drop_connection();
  auto until = Clock::now() + scaled(3000ms);
  while (st.entered == 0 && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(st.entered.load(), 1);
  auto t0 = Clock::now();
  zelcast_client_release(cl);
  EXPECT_LT(Clock::now() - t0, scaled(100ms));
  EXPECT_FALSE(st.freed);
  until = Clock::now() + scaled(4000ms);
  while (!st.freed && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(st.freed);
  EXPECT_TRUE(st.freed_after_listener);
  EXPECT_EQ(st.entered.load(), 1);
}

// Each failure names its cause, with what the system said.
TEST_F(ClientTest, FailedCallsLeaveTheirCauseInWords) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len);
  const uint16_t closed_port = ntohs(addr.sin_port);
  close(probe);
  const std::string refused = "127.0.0.1:" + std::to_string(closed_port) + ": Connection refused";
  EXPECT_EQ(zelcast_client_connect(client, "127.0.0.1", closed_port, 1000), ZELCAST_ERR_CONNECT);
  EXPECT_NE(last_error(client).find(refused), std::string::npos) << last_error(client);
  EXPECT_EQ(zelcast_client_connect(client, "no-such-host.invalid", 5000, 1000), ZELCAST_ERR_HOST_NOT_FOUND);
  EXPECT_NE(last_error(client).find("\"no-such-host.invalid\" did not resolve"), std::string::npos)
      << last_error(client);

  ASSERT_EQ(connect(), 0u);
  const std::string dir = binary_dir();
  const std::string missing = dir + "/no such file.wav";
  struct Case {
    std::string path;
    uint32_t result;
    std::string words;
  };
  for (const Case &c : {Case{missing, ZELCAST_ERR_OPEN_SOURCE, missing + "\": No such file or directory"},
                        Case{dir, ZELCAST_ERR_OPEN_SOURCE, dir + "\": it is a directory"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(zelcast_client_play_audio(client, c.path.c_str(), 0, -20.0f), c.result);
    EXPECT_NE(last_error(client).find(c.words), std::string::npos) << last_error(client);
  }
  // A buffer too small gets the text cut, and the whole length back.
  char tiny[8];
  const size_t whole = zelcast_client_get_last_error(client, tiny, sizeof tiny);
  EXPECT_EQ(whole, last_error(client).size());
  EXPECT_EQ(std::strlen(tiny), 7u);
  // A connect clears what an earlier failure left.
  zelcast_client_disconnect(client);
  ASSERT_EQ(connect(), 0u);
  EXPECT_EQ(last_error(client), "");
}

} // namespace
} // namespace zel::test
