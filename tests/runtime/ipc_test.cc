// The wake-up channel, the selector (with a descriptor above select's limit)
// and the socket utilities.
#include "runtime/ipc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives the channel, the selector and the socket helpers against real loopback sockets. A channel
// sends to its own port, and recv_msg() reads one message back. A read on an empty channel fails
// instead of waiting, so tests first call wait_channel(), which returns 0 when a message is there
// and 2 when the time runs out. The selector and socket tests then use pipes, duplicated
// descriptors and plain sockets to reach limits and errors.
zel::IpcPtr new_channel() {
  zel::IpcPtr c(zel_ipc_new());
  EXPECT_TRUE(c);
  return c;
}

// Reads one message into a record whose type the caller presets.
uint32_t recv_msg(zel_ipc *c, zel_ipc_msg &msg, uint32_t preset = MSG_STOP) {
  // Clearing must come before the preset, since it would wipe the type. The preset matters because
  // zel_ipc_recv leaves it in place for text it does not recognise.
  std::memset(&msg, 0, sizeof msg);
  msg.type = preset;
  return zel_ipc_recv(c, &msg);
}

zel_ipc_msg text_msg(const char *text) {
  zel_ipc_msg m{};
  m.type = MSG_TEXT;
  // The record starts zeroed and at most size - 1 characters are copied, so the text stays
  // terminated.
  std::strncpy(m.text, text, sizeof m.text - 1);
  return m;
}

// Waits up to `ms` for the channel to become readable.
uint32_t wait_channel(zel_ipc *c, uint32_t ms) {
  // A fresh selector for each call, so no descriptor or result from an earlier wait is carried
  // over. An ms of 0 would wait without limit.
  auto s = zel::Ref<zel_selector>::adopt(zel_selector_new());
  zel_selector_set_read(s.get(), zel_ipc_get_socket_no(c));
  return zel_selector_run_once(s.get(), ms);
}

TEST(Ipc, NewChannelIsBoundToLoopback) {
  auto c = new_channel();
  EXPECT_GT(c->socket, 0);
  EXPECT_NE(c->port, 0);
  // The port is kept in host byte order, so code that fills a sockaddr with it must apply htons.
  EXPECT_EQ(zel_socket_get_port(c->socket), c->port);
  char ip[32] = {};
  EXPECT_EQ(zel_socket_get_ip(c->socket, ip, sizeof ip), ZEL_SOCKET_OK);
  EXPECT_STREQ(ip, "127.0.0.1");
}

TEST(Ipc, MessagesAndTheirTypes) {
  auto c = new_channel();
  struct Case {
    zel_ipc_msg sent;
    uint32_t preset;   // the type the receiver set before reading
    uint32_t received; // the type it reads
    const char *text;
  };
  // A zeroed record is already a stop message, so stop needs no type.
  zel_ipc_msg stop{}, reselect{};
  reselect.type = MSG_RESELECT;
  // What arrives is judged by its text, not by the type sent: a text message saying "MSG_RESELECT"
  // is read as a reselect. "MSG_STOPPED" counts as a stop because its beginning matches. "hello"
  // matches nothing, so the receiver's preset type remains.
  const Case cases[] = {
      {stop, MSG_TEXT, MSG_STOP, "MSG_STOP"},
      {reselect, MSG_STOP, MSG_RESELECT, "MSG_RESELECT"},
      {text_msg("MSG_RESELECT"), MSG_STOP, MSG_RESELECT, "MSG_RESELECT"},
      {text_msg("MSG_STOPPED"), MSG_TEXT, MSG_STOP, "MSG_STOPPED"},
      {text_msg("hello"), MSG_STOP, MSG_STOP, "hello"},
      {text_msg("hello"), MSG_TEXT, MSG_TEXT, "hello"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.text);
    ASSERT_EQ(zel_ipc_send(c.get(), &tc.sent), ZEL_IPC_OK);
    // Waiting first keeps the read from running before the datagram has been delivered.
    ASSERT_EQ(wait_channel(c.get(), 1000), 0u);
    zel_ipc_msg got;
    ASSERT_EQ(recv_msg(c.get(), got, tc.preset), 0u);
    EXPECT_EQ(got.type, tc.received);
    EXPECT_STREQ(got.text, tc.text);
  }
}

TEST(Ipc, RefusedMessagesSendNothing) {
  auto c = new_channel();
  zel_ipc_msg bad{};
  bad.type = 3;
  EXPECT_EQ(zel_ipc_send(c.get(), &bad), ZEL_IPC_ERR_BAD_MSG);
  zel_ipc_msg empty{};
  empty.type = MSG_TEXT;
  EXPECT_EQ(zel_ipc_send(c.get(), &empty), ZEL_IPC_ERR_BAD_MSG);
  // The timeout shows that neither refused message reached the socket.
  EXPECT_EQ(wait_channel(c.get(), 100), 2u);
}

TEST(Ipc, RecvOnEmptyChannelFailsAndPrintsTheError) {
  auto c = new_channel();
  zel_ipc_msg m;
  zel::test::LogCapture log;
  EXPECT_EQ(recv_msg(c.get(), m), 9u);
  const std::string text = std::strerror(EAGAIN);
  // The line is expected to hold the system's error text twice, once as the prefix and once as the
  // message.
  EXPECT_EQ(log.text(), text + ": " + text);
  EXPECT_EQ(log.entries().at(0).first, zel::LogLevel::error);
}

TEST(Ipc, QueuedMessagesAreReadOnePerCall) {
  auto c = new_channel();
  EXPECT_EQ(zel_ipc_send_stop_msg(c.get()), ZEL_IPC_OK);
  EXPECT_EQ(zel_ipc_send_stop_msg(c.get()), ZEL_IPC_OK);
  zel_ipc_msg r{};
  r.type = MSG_RESELECT;
  zel_ipc_send(c.get(), &r);
  zel_ipc_msg m;
  ASSERT_EQ(wait_channel(c.get(), 1000), 0u);
  // Order is kept and equal messages are not merged: three sends take three reads. The preset of
  // MSG_TEXT ensures that the types come from the messages themselves.
  for (uint32_t expected : {MSG_STOP, MSG_STOP, MSG_RESELECT}) {
    ASSERT_EQ(recv_msg(c.get(), m, MSG_TEXT), 0u);
    EXPECT_EQ(m.type, expected);
  }
  // A timeout here proves that the queue is empty after the third read.
  EXPECT_EQ(wait_channel(c.get(), 50), 2u);
}

TEST(Ipc, LongTextIsCutAndStaysTerminated) {
  auto c = new_channel();
  zel_ipc_msg big{};
  big.type = MSG_TEXT;
  std::memset(big.text, 'x', sizeof big.text); // no terminator at all
  ASSERT_EQ(zel_ipc_send(c.get(), &big), ZEL_IPC_OK);
  ASSERT_EQ(wait_channel(c.get(), 1000), 0u);
  zel_ipc_msg m;
  ASSERT_EQ(recv_msg(c.get(), m), 0u);
  // One byte is given up for the terminator, although the sender's array had none.
  EXPECT_EQ(std::strlen(m.text), sizeof m.text - 1);
}

// Another local socket that sends "MSG_STOP" to the channel's port must not
// wake it: only the channel's own datagrams are delivered.
TEST(Ipc, ForeignDatagramIsIgnored) {
  auto c = new_channel();
  // This socket gets a port of its own, so its datagrams carry a different source address from the
  // channel's.
  const int other = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(other, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(c->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(other, "MSG_STOP", 8, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 8);
  EXPECT_EQ(wait_channel(c.get(), 200), 2u);
  zel::test::LogCapture log; // keeps the error line off standard error
  zel_ipc_msg m;
  // The read fails just as on an empty channel, so the foreign text is not handed over even when
  // the wait is skipped.
  EXPECT_EQ(recv_msg(c.get(), m), 9u);
  close(other);
  // The channel itself still works.
  zel_ipc_send_stop_msg(c.get());
  EXPECT_EQ(wait_channel(c.get(), 1000), 0u);
}

// Channels that shared a port would receive each other's messages, which
// their self-only filter cannot tell apart.
TEST(Ipc, ChannelsNeverSharePorts) {
  std::vector<zel::IpcPtr> channels;
  std::set<uint16_t> ports;
  for (int i = 0; i < 500; ++i) {
    // Holding all 500 channels open matters: a closed one would free its port, and reusing that
    // port would be legitimate.
    channels.push_back(new_channel());
    ASSERT_TRUE(channels.back());
    // insert() reports false in second when the port is already in the set.
    EXPECT_TRUE(ports.insert(channels.back()->port).second) << "port " << channels.back()->port;
  }
}

TEST(Ipc, AllocationFailure) {
  zel::test_fail_allocations_after(0);
  EXPECT_EQ(zel_ipc_new(), nullptr);
  zel::test_fail_allocations_after(-1);
}

TEST(Selector, SetsTrackMaxFdAndMembership) {
  auto s = zel::Ref<zel_selector>::adopt(zel_selector_new());
  ASSERT_TRUE(s);
  zel_selector_set_read(s.get(), 7);
  zel_selector_set_read(s.get(), 3);
  zel_selector_set_write(s.get(), 5);
  // max_fd is one more than the highest descriptor in either set, here 7 + 1. Adding 3 and 5
  // afterwards must not lower it.
  EXPECT_EQ(s->max_fd, 8);
  // Before a wait, these queries report what was added. After a wait they report what is ready.
  EXPECT_EQ(zel_selector_is_readable(s.get(), 7), 1u);
  EXPECT_EQ(zel_selector_is_readable(s.get(), 5), 0u);
  EXPECT_EQ(zel_selector_is_writeable(s.get(), 5), 1u);
  zel_selector_reset(s.get());
  EXPECT_EQ(s->max_fd, 0);
  EXPECT_EQ(zel_selector_is_readable(s.get(), 7), 0u);
}

TEST(Selector, TimesOutAfterTheGivenMilliseconds) {
  auto c = new_channel();
  const auto start = Clock::now();
  // A limit above one second catches a conversion that drops either the whole second or the
  // remaining 500 ms.
  EXPECT_EQ(wait_channel(c.get(), 1500), 2u);
  const auto waited = Clock::now() - start;
  // The lower bound allows 10 ms for clock rounding, and the upper one is scaled for slow
  // machines.
  EXPECT_GE(waited, 1490ms);
  EXPECT_LE(waited, 1500ms + zel::test::scaled(300ms));
}

TEST(Selector, WaitWithoutLimitEndsOnAMessage) {
  auto c = new_channel();
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    zel_ipc_send_stop_msg(c.get());
  });
  auto s = zel::Ref<zel_selector>::adopt(zel_selector_new());
  zel_selector_set_read(s.get(), zel_ipc_get_socket_no(c.get()));
  // The write end stays open until the end of the test, because closing it would make the read end
  // readable as end of file.
  int quiet[2];
  ASSERT_EQ(pipe(quiet), 0);
  zel_selector_set_read(s.get(), quiet[0]); // watched but never ready
  const auto start = Clock::now();
  // 0 means no time limit. If it meant an immediate return, the 90 ms check below would fail.
  EXPECT_EQ(zel_selector_run_once(s.get(), 0), ZEL_SELECT_READY);
  EXPECT_GE(Clock::now() - start, 90ms);
  // The thread uses c by reference, so it must finish before c is destroyed.
  waker.join();
  EXPECT_EQ(zel_selector_is_readable(s.get(), zel_ipc_get_socket_no(c.get())), 1u);
  EXPECT_EQ(zel_selector_is_readable(s.get(), quiet[0]), 0u);
  close(quiet[0]);
  close(quiet[1]);
}

TEST(Selector, ReportsWritableSocketAndClosedDescriptor) {
  auto c = new_channel();
  auto s = zel::Ref<zel_selector>::adopt(zel_selector_new());
  zel_selector_set_read(s.get(), c->socket);
  zel_selector_set_write(s.get(), c->socket);
  EXPECT_EQ(zel_selector_run_once(s.get(), 1000), ZEL_SELECT_READY);
  EXPECT_EQ(zel_selector_is_writeable(s.get(), c->socket), 1u);
  // The socket was put in both sets, but an idle UDP socket is ready just for writing, so the wait
  // must take it out of the read set.
  EXPECT_EQ(zel_selector_is_readable(s.get(), c->socket), 0u);

  // Duplicating and closing yields a number that was valid a moment ago, while the channel's own
  // socket stays open.
  const int fd = dup(c->socket);
  close(fd);
  // Drops the previous wait's results, so the closed descriptor is the only one watched.
  zel_selector_reset(s.get());
  zel_selector_set_read(s.get(), fd);
  EXPECT_EQ(zel_selector_run_once(s.get(), 1000), ZEL_SELECT_FAILED);
}

TEST(Selector, TooManyDescriptorsFailTheWait) {
  auto s = zel::Ref<zel_selector>::adopt(zel_selector_new());
  // The loop includes ZEL_SELECTOR_CAPACITY itself, so it adds one descriptor more than fits. The
  // failure shows up at the wait.
  for (int fd = 0; fd <= ZEL_SELECTOR_CAPACITY; ++fd)
    zel_selector_set_read(s.get(), fd);
  EXPECT_EQ(zel_selector_run_once(s.get(), 10), ZEL_SELECT_FAILED);
  zel_selector_reset(s.get());
  // A negative descriptor is also accepted quietly here and reported by the wait.
  zel_selector_set_read(s.get(), -1);
  EXPECT_EQ(zel_selector_run_once(s.get(), 10), ZEL_SELECT_FAILED);
}

// select() sets end at descriptor 1,023; the selector must still work (and
// write nothing out of bounds) for a descriptor far above that.
TEST(Selector, WorksForDescriptorAbove1024) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Kept so that the last line can restore the limit for the rest of the process.
  const rlimit saved = lim;
  if (lim.rlim_cur < 2048) {
    // The soft limit can be raised up to the hard limit without special rights, so the request is
    // capped there.
    lim.rlim_cur = std::min<rlim_t>(2048, lim.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  // Descriptor numbers must lie below the limit, so 1500 needs a limit of at least 1501.
  if (lim.rlim_cur <= 1500) GTEST_SKIP() << "descriptor limit too low";
  auto c = new_channel();
  // The duplicate refers to the same socket, so messages sent to the channel also make descriptor
  // 1500 readable.
  const int high = dup2(c->socket, 1500);
  ASSERT_EQ(high, 1500);

  auto s = zel::Ref<zel_selector>::adopt(zel_selector_new());
  zel_selector_set_read(s.get(), high);
  EXPECT_EQ(s->max_fd, 1501);
  EXPECT_EQ(zel_selector_run_once(s.get(), 50), ZEL_SELECT_TIMEOUT);
  zel_ipc_send_stop_msg(c.get());
  // The timed-out wait replaced the sets with its results, so the descriptor has to be added again
  // before the next wait.
  zel_selector_reset(s.get());
  zel_selector_set_read(s.get(), high);
  EXPECT_EQ(zel_selector_run_once(s.get(), 1000), ZEL_SELECT_READY);
  EXPECT_EQ(zel_selector_is_readable(s.get(), high), 1u);
  // 1500 - 1024 is 476, the descriptor that would appear ready if positions wrapped around at
  // 1,024.
  EXPECT_EQ(zel_selector_is_readable(s.get(), high - 1024), 0u);
  close(high);
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(Socket, BlockingFlagAndFailures) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zel_socket_set_nonblock(fd), ZEL_SOCKET_OK);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(zel_socket_set_block(fd), ZEL_SOCKET_OK);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(zel_socket_has_error(fd), 0u);
  close(fd);

  EXPECT_EQ(zel_socket_set_nonblock(-1), ZEL_SOCKET_ERR_FLAGS);
  EXPECT_EQ(zel_socket_set_block(-1), ZEL_SOCKET_ERR_FLAGS);
  EXPECT_EQ(zel_socket_get_port(-1), 0);
  // A descriptor that cannot be queried counts as having an error, so 1 does not always mean a
  // failed connection.
  EXPECT_EQ(zel_socket_has_error(-1), 1u);
  char ip[16] = "untouched";
  EXPECT_EQ(zel_socket_get_ip(-1, ip, sizeof ip), ZEL_SOCKET_ERR_ADDRESS);
  // On failure the buffer keeps its old content, so callers must check the result before using it.
  EXPECT_STREQ(ip, "untouched");
}

TEST(Socket, UnboundPortIsZeroAndIpIsCut) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(zel_socket_get_port(fd), 0);
  // The port stays zero in this address, which lets the system pick a free one at bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  EXPECT_NE(zel_socket_get_port(fd), 0);
  char ip[5];
  EXPECT_EQ(zel_socket_get_ip(fd, ip, sizeof ip), ZEL_SOCKET_OK);
  EXPECT_STREQ(ip, "127.");
  close(fd);
}

TEST(Socket, PendingErrorIsReportedOnce) {
  // A connect to a closed loopback port leaves ECONNREFUSED pending.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // Bind was asked for port 0, so the address is read back to learn which port was chosen.
  getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
  close(listener); // the port is now closed

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // In non-blocking mode connect does not wait for the outcome, so a refusal can stay pending on
  // the socket instead of being returned by connect.
  zel_socket_set_nonblock(fd);
  connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  auto s = zel::Ref<zel_selector>::adopt(zel_selector_new());
  zel_selector_set_write(s.get(), fd);
  // A connection attempt that has failed also makes the socket writable, so ready does not mean
  // connected. The error query below tells the two apart.
  ASSERT_EQ(zel_selector_run_once(s.get(), 2000), ZEL_SELECT_READY);
  EXPECT_EQ(zel_selector_is_writeable(s.get(), fd), 1u);
  EXPECT_EQ(zel_socket_has_error(fd), 1u);
  EXPECT_EQ(zel_socket_has_error(fd), 0u); // reading cleared it
  close(fd);
}

TEST(Socket, InitIgnoresSigpipeOnce) {
  EXPECT_EQ(zel_socket_init(), ZEL_SOCKET_OK);
  struct sigaction sa {};
  // A null new action just reads the current one. With SIGPIPE ignored, writing to a closed
  // connection returns an error instead of ending the process.
  sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  // A repeated call must succeed as well.
  EXPECT_EQ(zel_socket_init(), ZEL_SOCKET_OK);
}

} // namespace
