// Client connection against scripted loopback peers: connect results, sends
// and receives with their time-outs, wake-ups from another thread, and the
// rule that a socket is closed exactly once.
#include "http/http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_parser.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zel::test::scaled;

// Open descriptors of this process, to show that nothing leaks.
int open_fd_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d))
      ++n;
    closedir(d);
  }
  return n;
}

// A listening loopback socket on a port the system picks; the test plays the
// server by accepting and writing raw bytes.
class Peer {
public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Accepts the client's connection (waits at most a few seconds).
  int accept_conn() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(scaled(5000ms).count())) != 1) return -1;
    conn_ = accept(fd_, nullptr, nullptr);
    return conn_;
  }
  void write(const std::string &s) const {
    ASSERT_EQ(send(conn_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // Reads what the client sent, waiting until `want` bytes or a pause.
  std::string read(size_t want) const {
    std::string out;
    char buf[4096];
    while (out.size() < want) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(scaled(2000ms).count())) != 1) break;
      ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void close_conn() {
    close(conn_);
    conn_ = -1;
  }

private:
  int fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

// Collects the library's log lines while alive.
class LogCapture {
public:
  LogCapture() { zel::set_log_sink(&LogCapture::sink, this); }
  ~LogCapture() { zel::set_log_sink(nullptr, nullptr); }
  int count(const std::string &line) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto &l : lines_)
      n += l == line;
    return n;
  }

private:
  static void sink(zel::LogLevel, const char *msg, void *ctx) {
    auto *self = static_cast<LogCapture *>(ctx);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(msg);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using ClientRef = zel::Ref<zel_http_client>;
using MsgRef = zel::Ref<zel_http_msg>;

ClientRef new_client() {
  return ClientRef::adopt(zel_http_client_new());
}

MsgRef rtsp_msg() {
  auto m = MsgRef::adopt(zel_http_msg_new());
  zel_http_msg_set_protocol_identifier(m.get(), "RTSP");
  return m;
}

// A client connected to `peer`, with the peer's side accepted.
ClientRef connected_client(Peer &peer) {
  auto c = new_client();
  EXPECT_EQ(zel_http_client_connect(c.get(), "127.0.0.1", peer.port(), 2000), 0u);
  EXPECT_GE(peer.accept_conn(), 0);
  return c;
}

TEST(HttpClient, NewClientIsDisconnectedWithDefaultBuffer) {
  auto c = new_client();
  ASSERT_TRUE(c);
  EXPECT_EQ(zel_http_client_get_status(c.get()), ZEL_HTTP_CLIENT_DISCONNECTED);
  EXPECT_EQ(zel_http_client_get_recv_buf_size(c.get()), 51200u);
  EXPECT_EQ(zel_http_client_disconnect(c.get()), 5u);
}

TEST(HttpClient, NewFailsCleanlyWhenMemoryRunsOut) {
  int fds = open_fd_count();
  for (long n = 0; n < 4; ++n) {
    zel::test_fail_allocations_after(n);
    zel_http_client *c = zel_http_client_new();
    zel::test_fail_allocations_after(-1);
    if (c) {
      zel_http_client_release(c);
      break;
    }
  }
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(HttpClient, ConnectStoresAddressesAndRefusesASecondConnect) {
  Peer peer;
  auto c = connected_client(peer);
  EXPECT_EQ(zel_http_client_get_status(c.get()), ZEL_HTTP_CLIENT_CONNECTED);
  EXPECT_STREQ(zel_http_client_get_server_ip(c.get()), "127.0.0.1");
  EXPECT_EQ(zel_http_client_get_server_port(c.get()), peer.port());
  EXPECT_STREQ(zel_http_client_get_self_ip(c.get()), "127.0.0.1");
  EXPECT_NE(zel_http_client_get_self_port(c.get()), 0);

  EXPECT_EQ(zel_http_client_connect(c.get(), "127.0.0.1", peer.port(), 1000), 4u);
  EXPECT_EQ(zel_http_client_get_status(c.get()), ZEL_HTTP_CLIENT_CONNECTED);
  EXPECT_EQ(zel_http_client_get_server_port(c.get()), peer.port());
}

TEST(HttpClient, ConnectToAClosedPortIsRefusedAndLeavesNothingOpen) {
  // A bound socket that does not listen keeps the port ours and refuses.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);

  auto c = new_client();
  int fds = open_fd_count();
  for (uint32_t timeout : {0u, 1000u}) {
    EXPECT_EQ(zel_http_client_connect(c.get(), "127.0.0.1", ntohs(a.sin_port), timeout), 3u);
    EXPECT_EQ(zel_http_client_get_status(c.get()), ZEL_HTTP_CLIENT_DISCONNECTED);
    EXPECT_EQ(open_fd_count(), fds);
  }
  EXPECT_EQ(zel_http_client_connect(c.get(), "not an address", 80, 1000), 3u);
  EXPECT_EQ(open_fd_count(), fds);
  close(holder);
}

// Inside a network namespace of its own, where a firewall rule drops every
// SYN to one port, so the connect gets no answer at all.
TEST(HttpClient, ConnectToAnAddressThatDoesNotAnswerTimesOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  std::string skip;
  uint32_t result = 0;
  long long elapsed_ms = 0;
  // The namespace belongs to this thread alone and vanishes when it ends, so
  // nothing is left behind even when the test fails.
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = "unshare(CLONE_NEWNET) failed: " + std::string(strerror(errno));
      return;
    }
    const char *setup = "ip link set lo up && nft add table inet zeltest && "
                        "nft add chain inet zeltest in '{ type filter hook input priority 0; }' && "
                        "nft add rule inet zeltest in tcp dport 9 tcp flags syn drop";
    if (std::system(setup) != 0) {
      skip = "could not set up loopback and the nftables rule";
      return;
    }
    auto c = new_client();
    auto start = Clock::now();
    result = zel_http_client_connect(c.get(), "127.0.0.1", 9, 300);
    elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(zel_http_client_get_status(c.get()), ZEL_HTTP_CLIENT_DISCONNECTED);
  });
  t.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(result, 6u);
  EXPECT_GE(elapsed_ms, 250);
  EXPECT_LT(elapsed_ms, scaled(3000ms).count());
}

TEST(HttpClient, OperationsOnADisconnectedClientReturn5AtOnce) {
  auto c = new_client();
  auto msg = rtsp_msg();
  auto content = zel::Ref<zel_http_content>::adopt(zel_http_content_new_data("x", 1));
  zel_http_msg_set_type(msg.get(), HTTP_REQUEST);
  auto start = Clock::now();
  EXPECT_EQ(zel_http_client_send_msg(c.get(), msg.get(), 1000), 5u);
  EXPECT_EQ(zel_http_client_send_content(c.get(), content.get(), 1000), 5u);
  EXPECT_EQ(zel_http_client_recv_msg(c.get(), msg.get(), 1000), 5u);
  EXPECT_EQ(zel_http_client_recv_content(c.get(), content.get(), 1000), 5u);
  EXPECT_EQ(zel_http_client_recv(c.get(), nullptr, nullptr, 1000), 5u);
  EXPECT_LT(Clock::now() - start, scaled(500ms));
}

TEST(HttpClient, SendsTheSerializedMessageAndNothingForAnUntypedOne) {
  Peer peer;
  auto c = connected_client(peer);
  auto untyped = rtsp_msg();
  EXPECT_EQ(zel_http_client_send_msg(c.get(), untyped.get(), 1000), 5u);

  auto msg = rtsp_msg();
  zel_http_msg_set_type(msg.get(), HTTP_REQUEST);
  zel_http_msg_set_version(msg.get(), 1, 0);
  zel_http_msg_set_request(msg.get(), "OPTIONS", "*");
  zel_http_header_set(zel_http_msg_get_header(msg.get()), "CSeq", "1");
  EXPECT_EQ(zel_http_client_send_msg(c.get(), msg.get(), 1000), 0u);
  auto body = zel::Ref<zel_http_content>::adopt(zel_http_content_new_data("a\0b", 3));
  EXPECT_EQ(zel_http_client_send_content(c.get(), body.get(), 1000), 0u);
  const std::string want("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\na\0b", 34);
  EXPECT_EQ(peer.read(want.size()), want);
}

TEST(HttpClient, SendsABodyLargerThanTheSocketBuffers) {
  Peer peer;
  auto c = connected_client(peer);
  std::string big(8 << 20, 'z');
  auto body = zel::Ref<zel_http_content>::adopt(zel_http_content_new_data(big.data(), uint32_t(big.size())));
  std::string got;
  std::thread reader([&] { got = peer.read(big.size()); });
  EXPECT_EQ(zel_http_client_send_content(c.get(), body.get(), 5000), 0u);
  reader.join();
  EXPECT_EQ(got.size(), big.size());
}

TEST(HttpClient, SendToAPeerThatStopsReadingTimesOut) {
  Peer peer;
  auto c = connected_client(peer);
  std::string big(64 << 20, 'z');
  auto body = zel::Ref<zel_http_content>::adopt(zel_http_content_new_data(big.data(), uint32_t(big.size())));
  auto start = Clock::now();
  EXPECT_EQ(zel_http_client_send_content(c.get(), body.get(), 200), 6u);
  EXPECT_LT(Clock::now() - start, scaled(3000ms));
}

TEST(HttpClient, ReceivesAWholeReplyWithoutTheIncompleteLine) {
  Peer peer;
  auto c = connected_client(peer);
  LogCapture log;
  peer.write("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 5\r\n\r\nhello");
  auto msg = rtsp_msg();
  ASSERT_EQ(zel_http_client_recv_msg(c.get(), msg.get(), 2000), 0u);
  EXPECT_EQ(zel_http_msg_get_type(msg.get()), HTTP_RESPONSE);
  EXPECT_EQ(zel_http_msg_get_status_code(msg.get()), 200);
  EXPECT_STREQ(zel_http_header_get_value_by(zel_http_msg_get_header(msg.get()), "CSeq"), "2");
  EXPECT_EQ(zel_http_content_get_size(zel_http_msg_get_content(msg.get())), 5u);
  EXPECT_STREQ(zel_http_msg_get_ip(msg.get()), "127.0.0.1");
  EXPECT_EQ(zel_http_msg_get_port(msg.get()), peer.port());
  EXPECT_EQ(log.count("recv: EAGAIN\n"), 0);
}

// A reply cut in its header block is no reply yet: the receive times out,
// logs the partial read once and keeps the bytes, and the next receive
// completes the reply with what follows.
TEST(HttpClient, AReplyCutInItsHeaderBlockTimesOutAndIsCompletedLater) {
  Peer peer;
  auto c = connected_client(peer);
  LogCapture log;
  peer.write("RTSP/1.0 200 OK\r\nCSeq: 2\r\n");
  auto msg = rtsp_msg();
  EXPECT_EQ(zel_http_client_recv_msg(c.get(), msg.get(), 200), 6u);
  EXPECT_EQ(log.count("recv: EAGAIN\n"), 1);
  peer.write("\r\n");
  ASSERT_EQ(zel_http_client_recv_msg(c.get(), msg.get(), 2000), 0u);
  EXPECT_STREQ(zel_http_header_get_value_by(zel_http_msg_get_header(msg.get()), "CSeq"), "2");
}

// One reply whose body comes 200 ms after its header block, and a second
// one sent right behind it in the same segment: one whole reply per receive.
TEST(HttpClient, RepliesAreFramedAcrossSegmentsAndLeftoversKept) {
  Peer peer;
  auto c = connected_client(peer);
  std::thread writer([&] {
    peer.write("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\n12345");
    std::this_thread::sleep_for(200ms);
    peer.write("67890\r\nRTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
  });
  auto msg = rtsp_msg();
  uint32_t first = zel_http_client_recv_msg(c.get(), msg.get(), 2000);
  writer.join();
  ASSERT_EQ(first, 0u);
  zel_http_content *content = zel_http_msg_get_content(msg.get());
  EXPECT_EQ(zel_http_msg_get_content_length(msg.get()), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(zel_http_content_get_data(content)),
                        zel_http_content_get_size(content)),
            "1234567890");
  auto second = rtsp_msg();
  ASSERT_EQ(zel_http_client_recv_msg(c.get(), second.get(), 0), 0u);
  EXPECT_STREQ(zel_http_header_get_value_by(zel_http_msg_get_header(second.get()), "CSeq"), "2");
  EXPECT_EQ(zel_http_content_get_size(zel_http_msg_get_content(second.get())), 0u);
  // Nothing more: a short receive tells "nothing yet" from a closed peer.
  EXPECT_EQ(zel_http_client_recv_msg(c.get(), second.get(), 5), 6u);
  peer.close_conn();
  EXPECT_EQ(zel_http_client_recv_msg(c.get(), second.get(), 5), 8u);
  EXPECT_EQ(zel_http_client_recv_msg(c.get(), second.get(), 5), 8u);
}

// Bytes that cannot become a reply within the limits fail at once with 9
// instead of holding the connection until the time-out.
TEST(HttpClient, RepliesPastTheLimitsGive9) {
  const std::string cases[] = {
      "RTSP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n",
      "RTSP/1.0 200 OK\r\nX: " + std::string(70000, 'a'),
      "RTSP/1.0 200 OK\r\nBad header\r\n\r\n",
  };
  for (const auto &bytes : cases) {
    Peer peer;
    auto c = connected_client(peer);
    std::thread writer([&] { peer.write(bytes); });
    auto msg = rtsp_msg();
    auto start = Clock::now();
    EXPECT_EQ(zel_http_client_recv_msg(c.get(), msg.get(), 5000), 9u) << bytes.substr(0, 40);
    EXPECT_LT(Clock::now() - start, scaled(2000ms));
    writer.join();
  }
}

// Whether a receive logs "recv: EAGAIN\n" depends only on the bytes.
TEST(HttpClient, WholeMessageCheck) {
  struct Case {
    const char *bytes;
    bool whole;
  } cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", true},
      {"  \r\nrtsp/1.0 200 OK\r\n\r\n", true},
      {"RTSP/1.0 200 OK\r\ncontent-length: 3\r\n\r\nabc", true},
      {"RTSP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nab", false},
      {"RTSP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcd", false},
      {"RTSP/1.0 200 OK\r\nContent-Lengthy: 3\r\n\r\n", true},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", false},
      {"RTSPX/1.0 200 OK\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\n", false},
      {"RTSP", false},
      {"", false},
  };
  for (const Case &k : cases) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t *>(k.bytes), strlen(k.bytes));
    EXPECT_EQ(zel::is_whole_rtsp_message(b), k.whole) << k.bytes;
  }
}

TEST(HttpClient, APeerThatClosesMakesTheReceiveReturn8) {
  Peer peer;
  auto c = connected_client(peer);
  peer.close_conn();
  auto msg = rtsp_msg();
  EXPECT_EQ(zel_http_client_recv_msg(c.get(), msg.get(), 2000), 8u);
  EXPECT_EQ(zel_http_client_get_status(c.get()), ZEL_HTTP_CLIENT_CONNECTED);
}

TEST(HttpClient, ReceiveTimesOutWith6) {
  Peer peer;
  auto c = connected_client(peer);
  auto msg = rtsp_msg();
  auto start = Clock::now();
  EXPECT_EQ(zel_http_client_recv_msg(c.get(), msg.get(), 100), 6u);
  EXPECT_GE(Clock::now() - start, 90ms);
}

TEST(HttpClient, AReplyLargerThanTheBufferArrivesInPieces) {
  Peer peer;
  auto c = connected_client(peer);
  std::string big(120000, 'q');
  peer.write(big);
  std::vector<uint32_t> pieces;
  auto collect = [](zel_http_client *, const uint8_t *, uint32_t n, void *ud) -> int32_t {
    static_cast<std::vector<uint32_t> *>(ud)->push_back(n);
    return 0;
  };
  size_t total = 0;
  while (total < big.size()) {
    ASSERT_EQ(zel_http_client_recv(c.get(), collect, &pieces, 2000), 0u);
    total = 0;
    for (uint32_t n : pieces)
      total += n;
  }
  EXPECT_EQ(total, big.size());
  EXPECT_GE(pieces.size(), 3u);
  for (uint32_t n : pieces)
    EXPECT_LE(n, 51200u);

  // recv_content gives one buffer per call.
  peer.write(big.substr(0, 60000));
  auto content = zel::Ref<zel_http_content>::adopt(zel_http_content_new());
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(zel_http_client_recv_content(c.get(), content.get(), 2000), 0u);
  EXPECT_EQ(zel_http_content_get_size(content.get()), 51200u);
}

TEST(HttpClient, RecvContentRefusesToGrowPastTheBodyLimit) {
  Peer peer;
  auto c = connected_client(peer);
  std::string near(ZEL_HTTP_MAX_CONTENT_LENGTH - 2, 'b');
  auto content =
      zel::Ref<zel_http_content>::adopt(zel_http_content_new_data(near.data(), uint32_t(near.size())));
  peer.write("abc");
  EXPECT_EQ(zel_http_client_recv_content(c.get(), content.get(), 2000), 9u);
  EXPECT_EQ(zel_http_content_get_size(content.get()), near.size());
}

// A receive that waits without limit returns 1 soon after another thread
// disconnects, and the socket is closed exactly once: no descriptor is left
// open and none closed twice (run under ThreadSanitizer too).
TEST(HttpClient, DisconnectFromAnotherThreadEndsAWaitingReceive) {
  Peer peer;
  int fds = open_fd_count();
  {
    auto c = connected_client(peer);
    std::atomic<uint32_t> result{99};
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
      auto msg = rtsp_msg();
      entered = true;
      result = zel_http_client_recv_msg(c.get(), msg.get(), 0);
    });
    while (!entered)
      std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result.load(), 99u); // still waiting
    auto start = Clock::now();
    EXPECT_EQ(zel_http_client_disconnect(c.get()), 0u);
    waiter.join();
    EXPECT_LT(Clock::now() - start, scaled(1000ms));
    EXPECT_EQ(result.load(), 1u);
    EXPECT_EQ(zel_http_client_get_status(c.get()), ZEL_HTTP_CLIENT_DISCONNECTED);
    EXPECT_EQ(zel_http_client_disconnect(c.get()), 5u);
    peer.close_conn();
  }
  EXPECT_EQ(open_fd_count(), fds);
}

// Disconnects land at every moment of a receive or send: before its wait,
// during it, and while it reads or writes. Every operation ends, and every
// socket is closed once.
TEST(HttpClient, DisconnectRacesWithOperations) {
  Peer peer;
  auto c = new_client();
  int fds = open_fd_count();
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(zel_http_client_connect(c.get(), "127.0.0.1", peer.port(), 2000), 0u);
    ASSERT_GE(peer.accept_conn(), 0);
    peer.write("RTSP/1.0 200 OK\r\n\r\n");
    std::thread worker([&] {
      auto msg = rtsp_msg();
      auto body = zel::Ref<zel_http_content>::adopt(zel_http_content_new_data("ping", 4));
      for (;;) {
        uint32_t r = zel_http_client_recv_msg(c.get(), msg.get(), 0);
        if (r == 5) break;
        r = zel_http_client_send_content(c.get(), body.get(), 100);
        if (r == 5) break;
      }
    });
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
    zel_http_client_disconnect(c.get());
    worker.join();
    peer.close_conn();
  }
  EXPECT_EQ(open_fd_count(), fds);
}

// A disconnect that no wait consumed must not end the first wait of the next
// connection.
TEST(HttpClient, AReconnectedClientIsNotWokenByAnOldDisconnect) {
  Peer peer;
  auto c = connected_client(peer);
  EXPECT_EQ(zel_http_client_disconnect(c.get()), 0u);
  peer.close_conn();
  ASSERT_EQ(zel_http_client_connect(c.get(), "127.0.0.1", peer.port(), 2000), 0u);
  ASSERT_GE(peer.accept_conn(), 0);
  peer.write("RTSP/1.0 200 OK\r\n\r\n");
  auto msg = rtsp_msg();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(zel_http_client_recv_msg(c.get(), msg.get(), 2000), 0u);
}

} // namespace
