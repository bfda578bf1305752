// UDP endpoint on loopback: start/stop results, the port the system picks,
// delivery to the listener, and what ends (or does not end) the receive loop.
#include "rtp/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "rtp/rtp_time.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;

// Owns copies of the payload and the address, so a test can inspect them after the listener has
// returned.
struct Datagram {
  std::vector<uint8_t> bytes;
  std::string ip;
  int port;
};

// Records what the listener is handed, for the test thread to wait on.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Datagram> got;

  // Called on the endpoint's receive thread, with the Recorder passed back through the untyped
  // data pointer. The append happens under the mutex because the test thread reads the same
  // vector.
  static int listener(zel_udp *, void *data, const uint8_t *bytes, int length, const char *ip, int port) {
    auto *r = static_cast<Recorder *>(data);
    std::lock_guard lock(r->mu);
    r->got.push_back({{bytes, bytes + length}, ip, port});
    r->cv.notify_all();
    return 0;
  }

  // Returns true at once if n datagrams are already there, and false on time-out. More than n also
  // satisfies it, so a test that needs an exact count has to check the size itself.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, zel::test::scaled(2000ms), [&] { return got.size() >= n; });
  }
};

// A plain loopback socket standing in for the peer.
class Peer {
public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  ~Peer() { close(fd_); }
  // The socket was bound to port 0, so the real number has to be asked of the system.
  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Returns void because a fatal gtest assertion needs that. A failure leaves only this helper,
  // and the calling test carries on.
  void send(uint16_t to, const std::vector<uint8_t> &bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
              static_cast<ssize_t>(bytes.size()));
  }

private:
  int fd_;
};

class UdpTest : public ::testing::Test {
protected:
  void SetUp() override {
    udp_ = zel_udp_new(0);
    ASSERT_NE(udp_, nullptr);
    // Registered before any start, so no datagram can arrive without a listener.
    zel_udp_set_read_listener(udp_, Recorder::listener, &rec_);
  }
  // Also runs after the test that has released the endpoint itself; udp_ is null then.
  void TearDown() override { zel_udp_release(udp_); }

  // Must outlive the receive thread, which writes to it. TearDown releases the endpoint, and with
  // it the thread, before the members are destroyed.
  Recorder rec_;
  zel_udp *udp_ = nullptr;
};

TEST_F(UdpTest, StartStopResultsAndPortStaysAcrossRestart) {
  EXPECT_EQ(zel_udp_stop(udp_), ZEL_UDP_ERR_NOT_RUNNING); // never started
  EXPECT_EQ(zel_udp_get_port(udp_), 0);
  EXPECT_EQ(zel_udp_is_running(udp_), 0);
  ASSERT_EQ(zel_udp_start(udp_), ZEL_UDP_OK);
  const uint16_t port = zel_udp_get_port(udp_);
  EXPECT_NE(port, 0);
  // Kept so that the refused second start can be shown to leave the open socket in place.
  const int fd = udp_->socket;
  EXPECT_EQ(zel_udp_start(udp_), ZEL_UDP_ERR_START); // running: first thread and socket untouched
  EXPECT_EQ(udp_->socket, fd);
  EXPECT_EQ(zel_udp_is_running(udp_), 1);
  EXPECT_EQ(zel_udp_stop(udp_), ZEL_UDP_OK);
  EXPECT_EQ(zel_udp_is_running(udp_), 0);
  EXPECT_EQ(zel_udp_stop(udp_), ZEL_UDP_ERR_NOT_RUNNING);
  ASSERT_EQ(zel_udp_start(udp_), ZEL_UDP_OK);
  // The endpoint was created with port 0, yet a restart does not draw a new number: the one picked
  // at the first start is reused.
  EXPECT_EQ(zel_udp_get_port(udp_), port);
  EXPECT_EQ(zel_udp_stop(udp_), ZEL_UDP_OK);
}

TEST_F(UdpTest, DeliversDatagramsInOrderWithSenderAndCutsLongOnes) {
  EXPECT_EQ(zel_udp_get_last_read(udp_), 0u);
  ASSERT_EQ(zel_udp_start(udp_), ZEL_UDP_OK);
  Peer peer;
  const uint64_t before = zel::wall_clock_usec();
  peer.send(zel_udp_get_port(udp_), {1, 2, 3});
  peer.send(zel_udp_get_port(udp_), {4, 5});
  // Longer than the 4096 bytes delivered at most per datagram. The listener gets the first 4096
  // and the other 904 are lost.
  peer.send(zel_udp_get_port(udp_), std::vector<uint8_t>(5000, 0xAB));
  ASSERT_TRUE(rec_.wait_for(3));
  // The receive thread is still running, so the vector is read under its mutex.
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.got[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(rec_.got[1].bytes, (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(rec_.got[2].bytes, std::vector<uint8_t>(4096, 0xAB));
  for (const auto &d : rec_.got) {
    EXPECT_EQ(d.ip, "127.0.0.1");
    EXPECT_EQ(d.port, peer.port());
  }
  // The last-read time is 0 until something arrives, then a wall clock value in microseconds, so
  // it must lie between the two readings.
  EXPECT_GE(zel_udp_get_last_read(udp_), before);
  EXPECT_LE(zel_udp_get_last_read(udp_), zel::wall_clock_usec());
}

TEST_F(UdpTest, EmptyDatagramIsDroppedAndReceivingGoesOn) {
  ASSERT_EQ(zel_udp_start(udp_), ZEL_UDP_OK);
  Peer peer;
  // For UDP a receive result of 0 is a valid empty datagram and not the end of a stream, so the
  // loop must not stop on it. It is sent first, so the single entry {9} proves it was passed over.
  peer.send(zel_udp_get_port(udp_), {});
  peer.send(zel_udp_get_port(udp_), {9});
  ASSERT_TRUE(rec_.wait_for(1));
  {
    std::lock_guard lock(rec_.mu);
    ASSERT_EQ(rec_.got.size(), 1u);
    EXPECT_EQ(rec_.got[0].bytes, std::vector<uint8_t>{9});
  }
  EXPECT_EQ(zel_udp_is_running(udp_), 1);
  EXPECT_EQ(zel_udp_stop(udp_), ZEL_UDP_OK);
}

TEST_F(UdpTest, SendToReachesPeerAndFailsWhenStoppedOrAddressBad) {
  Peer peer;
  const uint8_t bytes[] = {7, 8, 9};
  // There is no socket before the start, so sending reports -1. Once running, text that is not an
  // IP address gives -1 too, and success gives the byte count.
  EXPECT_EQ(zel_udp_send_to(udp_, "127.0.0.1", static_cast<uint16_t>(peer.port()), bytes, 3), -1);
  ASSERT_EQ(zel_udp_start(udp_), ZEL_UDP_OK);
  EXPECT_EQ(zel_udp_send_to(udp_, "not an address", static_cast<uint16_t>(peer.port()), bytes, 3), -1);
  EXPECT_EQ(zel_udp_send_to(udp_, "127.0.0.1", static_cast<uint16_t>(peer.port()), bytes, 3), 3);
}

TEST_F(UdpTest, ReleaseOfRunningEndpointStopsThreadFirst) {
  ASSERT_EQ(zel_udp_start(udp_), ZEL_UDP_OK);
  const uint16_t port = zel_udp_get_port(udp_);
  zel_udp_release(udp_);
  // Keeps TearDown from releasing the same endpoint twice.
  udp_ = nullptr;
  // The port is free again: the socket was closed with the thread joined.
  zel_udp *again = zel_udp_new(port);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(zel_udp_start(again), ZEL_UDP_OK);
  zel_udp_release(again);
}

TEST_F(UdpTest, BindConflictFailsWithDoubledErrorTextAndCanRetry) {
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  // The address and port stay zero: the blocker takes a system-chosen port on all interfaces, and
  // getsockname then writes that port back into the same struct.
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(blocker, reinterpret_cast<sockaddr *>(&a), &len);
  zel_udp *taken = zel_udp_new(ntohs(a.sin_port));
  ASSERT_NE(taken, nullptr);
  // Has to exist before the start, or the error line would not be captured.
  zel::test::LogCapture log;
  EXPECT_EQ(zel_udp_start(taken), ZEL_UDP_ERR_START);
  // Taken from strerror instead of spelled out, because the wording depends on the platform. The
  // log holds it twice, as in "Address already in use: Address already in use".
  const std::string text = strerror(EADDRINUSE);
  EXPECT_EQ(log.text(), text + ": " + text);
  EXPECT_EQ(log.entries().at(0).first, zel::LogLevel::error);
  EXPECT_EQ(zel_udp_is_running(taken), 0);
  // With the port free, the same object starts: a failed start must leave the endpoint stopped but
  // usable.
  close(blocker);
  EXPECT_EQ(zel_udp_start(taken), ZEL_UDP_OK);
  zel_udp_release(taken);
}

} // namespace
