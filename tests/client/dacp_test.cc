// Remote-control requests from the speaker: answers, the Active-Remote
// check, the command table and the events they raise on the client.
#include "tests/client/client_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "client/dacp_server.h"
#include "rtsp/rtsp_client.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection to the remote-control port.
class Remote {
public:
  explicit Remote(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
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
  // True when the server closed the connection within the time.
  bool closed_within(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, 0) == 0;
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
  };
  for (const auto &c : cases) {
    Remote remote(zelcast_client_get_dacp_port(client));
    ASSERT_TRUE(remote.connected());
    remote.send_text(request(c.uri, remote_id));
    EXPECT_EQ(remote.read_responses(1, scaled(2000ms)), kOk) << c.uri;
    ASSERT_TRUE(log.wait_for(c.event, scaled(2000ms))) << c.uri;
    auto e = log.events().back();
    EXPECT_TRUE(e.text1.empty());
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

TEST_F(DacpTest, UnknownOrUnauthenticatedRequestsAreAnsweredButIgnored) {
  Remote remote(zelcast_client_get_dacp_port(client));
  for (const auto &r : {request("/ctrl-int/1/playpause?x=1", remote_id), request("/ctrl-int/1/nextitem", ""),
                        request("/ctrl-int/1/nextitem", std::to_string(std::stoul(remote_id) ^ 1u)),
                        request("/ctrl-int/1/nextitem", "not-a-number")}) {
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

TEST_F(DacpTest, SilentConnectionIsClosedAfterFiveSeconds) {
  Remote remote(zelcast_client_get_dacp_port(client));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(remote.closed_within(scaled(8000ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
}

TEST_F(DacpTest, HugeDeclaredBodyEndsTheConnection) {
  Remote remote(zelcast_client_get_dacp_port(client));
  remote.send_text("POST /ctrl-int/1/nextitem HTTP/1.1\r\nActive-Remote: " + remote_id +
                   "\r\nContent-Length: 4294967295\r\n\r\nabc");
  EXPECT_TRUE(remote.closed_within(scaled(3000ms)));
  EXPECT_TRUE(log.events().empty());
}

// A listener that disconnects from a remote-control thread is refused
// instead of stopping the server under its own feet.
TEST_F(DacpTest, DisconnectFromARemoteControlEventIsRefused) {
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
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(zelcast_client_isconnected(client), 1);
}

// The last reference may go inside a remote-control event: the teardown
// then runs on a thread of its own and waits for this one.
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

TEST(DacpParse, CommandTable) {
  struct Case {
    const char *uri;
    int32_t command;
    const char *value;
  };
  const Case cases[] = {
      {"/ctrl-int/1/nextitem", DACP_CMD_NEXTITEM, ""},
      {"/ctrl-int/1/nextitem?", 0, ""},
      {"/ctrl-int/1/setproperty?dmcp.device-volume=-30.5", DACP_CMD_VOLUME, "-30.5"},
      {"/ctrl-int/1/setproperty?dmcp.device-volume= 12.5", DACP_CMD_VOLUME, "12.5"},
      {"/ctrl-int/1/setproperty?dmcp.device-volume=", DACP_CMD_VOLUME, ""},
      {"/ctrl-int/1/setproperty?dacp.shufflestate=1", 0, ""},
      {"/dmcp.device-volume=3", 0, ""},
      {nullptr, 0, ""},
  };
  for (const auto &c : cases) {
    char value[128];
    EXPECT_EQ(dacp_parse_command(c.uri, value), c.command) << (c.uri ? c.uri : "null");
    EXPECT_STREQ(value, c.value);
  }
  std::string long_value = "/ctrl-int/1/setproperty?dmcp.device-volume=" + std::string(300, '7');
  char value[128];
  EXPECT_EQ(dacp_parse_command(long_value.c_str(), value), DACP_CMD_VOLUME);
  EXPECT_EQ(std::string(value), std::string(127, '7'));
}

} // namespace
} // namespace zel::test
