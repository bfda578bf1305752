// The one-thread HTTP server against raw loopback clients: answers the
// socket cannot take at once, peers that end their side before reading,
// and peers that ask to close.
#include "http/http_loop_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_msg.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using zel::test::scaled;

// "/big" is answered with kBigBytes of a counting pattern (more than the
// loopback socket buffers hold), anything else with its own path.
constexpr size_t kBigBytes = 16u << 20;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void answer(zel_http_msg *request, const char *, zel::HttpLoopReply &reply, void *) {
  const char *uri = zel_http_msg_get_request_uri(request);
  reply.content_type = "text/plain";
  reply.body = std::strcmp(uri, "/big") == 0 ? pattern(kBigBytes) : std::string(uri);
}

class LoopServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    server = zel::http_loop_new();
    ASSERT_NE(server, nullptr);
    zel::HttpLoopOptions options;
    options.listen_ip = "127.0.0.1";
    ASSERT_EQ(zel::http_loop_start(server, 0, options, answer, nullptr), 0u);
  }
  void TearDown() override { zel::http_loop_release(server); }

  int connect_client() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(zel::http_loop_port(server));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
  }

  zel::HttpLoopServer *server = nullptr;
};

void send_text(int fd, const std::string &s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

std::string get(const char *uri, const char *extra = "") {
  return std::string("GET ") + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Everything until the peer ends the connection (an end or a reset after
// the bytes) or the time runs out; `ended` tells whether it ended.
std::string read_to_end(int fd, std::chrono::milliseconds timeout, bool *ended) {
  std::string got;
  *ended = false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string buf(1 << 16, '\0');
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      *ended = true;
      break;
    }
    got.append(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

std::string reply_for(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// An answer larger than the socket takes at once is kept and written as the
// peer reads, and the answer pipelined behind it follows it whole; a peer
// that ended its sending side right after its requests, and reads late,
// still gets every byte before the connection ends.
TEST_F(LoopServerTest, AnswersReachAPeerThatEndedItsSideBeforeReading) {
  struct Case {
    const char *name;
    std::string requests, expected;
  };
  const Case cases[] = {
      {"small", get("/a"), reply_for("/a")},
      {"two small", get("/a") + get("/b"), reply_for("/a") + reply_for("/b")},
      {"large then small", get("/big") + get("/b"), reply_for(pattern(kBigBytes)) + reply_for("/b")},
  };
  for (const Case &c : cases) {
    int fd = connect_client();
    send_text(fd, c.requests);
    shutdown(fd, SHUT_WR);
    // The server sees the end before anything is read.
    std::this_thread::sleep_for(scaled(300ms));
    bool ended = false;
    const std::string got = read_to_end(fd, scaled(10000ms), &ended);
    EXPECT_TRUE(ended) << c.name;
    EXPECT_EQ(got.size(), c.expected.size()) << c.name;
    EXPECT_TRUE(got == c.expected) << c.name;
    close(fd);
  }
}

// "Connection: close" and HTTP/1.0 are answered, then closed by the server
// without waiting for the peer; other requests keep the connection open.
TEST_F(LoopServerTest, APeerAskingToCloseIsClosedOnceAnswered) {
  struct Case {
    std::string request;
    bool closes;
  };
  const Case cases[] = {
      {get("/a", "Connection: close\r\n"), true},
      {"GET /a HTTP/1.0\r\n\r\n", true},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {get("/a"), false},
  };
  for (const Case &c : cases) {
    int fd = connect_client();
    send_text(fd, c.request);
    bool ended = false;
    const std::string got = read_to_end(fd, scaled(c.closes ? 2000ms : 500ms), &ended);
    EXPECT_EQ(got, reply_for("/a")) << c.request;
    EXPECT_EQ(ended, c.closes) << c.request;
    close(fd);
  }
}

} // namespace
