// Server, connections and pool against raw loopback clients: listening,
// start and stop, connection ids, handlers woken by stop, requests that
// arrive in pieces, and every thread joined and socket closed once.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_parser.h"
#include "runtime/memory.h"
#include "runtime/thread.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zel::test::scaled;
using ServerRef = zel::Ref<zel_http_server>;

// Counts the directory entries, which include "." and ".." and the descriptor that opendir itself
// holds, so the number runs a constant three too high. Only the comparison of two results means
// something. Returns 0 when the directory cannot be opened.
int open_fd_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d))
      ++n;
    closedir(d);
  }
  return n;
}

// A raw TCP connection to the server under test.
class RawClient {
public:
  // A loopback connect completes once the kernel has queued it on the listening socket, so ok()
  // shows that something listens on the port, not that the server has accepted the connection or
  // run a handler.
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    // The same structure is filled again, now with the client's own end. The kernel chose that
    // port during connect, and the tests compare it with the peer port the server reports.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    local_port_ = ntohs(a.sin_port);
  }
  ~RawClient() { close(fd_); }
  bool ok() const { return ok_; }
  uint16_t local_port() const { return local_port_; }
  void write(const std::string &s) const {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a SIGPIPE
    // that would end the whole test process. A failed ASSERT here returns only from write(), so
    // the calling test goes on.
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // Reads until `want` bytes arrived, the server closed or a pause.
  std::string read(size_t want) const {
    // May return more than `want`, because each recv takes whatever has arrived, up to 4,096
    // bytes. An exact comparison by the caller therefore also catches surplus bytes that came with
    // the last piece. The time limit applies to each wait, not to the whole read.
    std::string out;
    char buf[4096];
    while (out.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(scaled(2000ms).count())) != 1) break;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the server closes its side within a few seconds.
  bool closed_by_server() const {
    pollfd p{fd_, POLLIN, 0};
    char c;
    // Only an orderly end of stream makes recv return 0. A time-out, a reset (-1) or a byte of
    // data (1) all give false, and such a byte is consumed.
    return poll(&p, 1, static_cast<int>(scaled(3000ms).count())) == 1 && recv(fd_, &c, 1, 0) == 0;
  }

private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t local_port_ = 0;
};

// What the handlers saw, shared with the test's thread.
struct Record {
  // Guards the three vectors, which connection threads append to. Tests read them without the lock
  // once the expected number of entries has arrived, so no handler may still be adding at that
  // point.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> ids;
  std::vector<uint32_t> results;
  std::vector<std::string> notes;
  std::atomic<int> returned{0};

  // The vectors grow together under one lock, so index i refers to the same call in all three.
  void add(uint32_t id, uint32_t result, std::string note = {}) {
    std::lock_guard lock(mu);
    ids.push_back(id);
    results.push_back(result);
    notes.push_back(std::move(note));
    cv.notify_all();
  }
  // `n` is the total since the Record was made, not a number of new entries. Tests that reuse a
  // Record must count upwards, as with i + 1 in a loop. Returns false on time-out.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, scaled(5000ms), [&] { return ids.size() >= n; });
  }
};

// Polls, for conditions that no Record entry announces, such as the pool's count or a connection's
// status. The predicate runs before the clock is checked, so a condition that already holds
// succeeds without a sleep.
bool wait_until(auto pred) {
  auto end = Clock::now() + scaled(5000ms);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Records its connection's id and returns at once.
void quick_handler(zel_http_conn *conn, void *data) {
  static_cast<Record *>(data)->add(zel_http_conn_get_id(conn), 0);
}

// Waits for a request with a long time-out, the way the remote-control
// server does.
void waiting_handler(zel_http_conn *conn, void *data) {
  auto *rec = static_cast<Record *>(data);
  auto msg = zel::Ref<zel_http_msg>::adopt(zel_http_msg_new());
  // Each connection leaves two entries: this one, with the placeholder 99, before the wait, and
  // one with the receive's result after it. One entry thus means the handler is running, though
  // perhaps not yet waiting, and two mean its wait has ended.
  rec->add(zel_http_conn_get_id(conn), 99, "waiting");
  uint32_t r = zel_http_conn_recv_msg(conn, msg.get(), 5000);
  rec->add(zel_http_conn_get_id(conn), r, "returned");
}

// Reads a request whose body may come in pieces and answers 200.
void echo_handler(zel_http_conn *conn, void *data) {
  auto *rec = static_cast<Record *>(data);
  auto msg = zel::Ref<zel_http_msg>::adopt(zel_http_msg_new());
  uint32_t r = zel_http_conn_recv_msg(conn, msg.get(), 2000);
  // Built after the first receive and before the loop below, so "have/declared" shows how much of
  // the body that one call delivered. It is built for a failed receive too.
  std::string note = std::string(zel_http_msg_get_request_uri(msg.get())) + " " +
                     std::to_string(zel_http_content_get_size(zel_http_msg_get_content(msg.get()))) + "/" +
                     std::to_string(zel_http_msg_get_content_length(msg.get())) + " from " +
                     zel_http_msg_get_ip(msg.get()) + ":" + std::to_string(zel_http_msg_get_port(msg.get()));
  // The loop adds further pieces to the message's own content until the declared length is there.
  // A failed receive skips both the loop and the reply, and its code is what gets recorded.
  zel_http_content *content = zel_http_msg_get_content(msg.get());
  while (r == 0 && zel_http_content_get_size(content) < zel_http_msg_get_content_length(msg.get()))
    r = zel_http_conn_recv_content(conn, content, 2000);
  if (r == 0) {
    auto reply = zel::Ref<zel_http_msg>::adopt(zel_http_msg_new());
    zel_http_msg_set_version(reply.get(), 1, 1);
    zel_http_msg_set_type(reply.get(), HTTP_RESPONSE);
    zel_http_msg_set_response(reply.get(), 200, "OK");
    zel_http_header_set_integer(zel_http_msg_get_header(reply.get()), "Content-Length",
                                zel_http_content_get_size(content));
    r = zel_http_conn_send_msg(conn, reply.get(), 1000);
    if (r == 0) r = zel_http_conn_send_content(conn, content, 1000);
  }
  // Recorded only after the reply has been sent, so a test that has already read the reply must
  // still wait for this entry before it looks at `notes`.
  rec->add(zel_http_conn_get_id(conn), r, note);
}

// Port 0 lets the system choose a free one. The handlers keep the address of `rec`, so it must
// outlive the server: tests declare it first, and it is destroyed last.
ServerRef started(zel_http_request_handler handler, Record &rec) {
  auto s = ServerRef::adopt(zel_http_server_new());
  EXPECT_EQ(zel_http_server_start(s.get(), 0, handler, &rec), 0u);
  return s;
}

TEST(HttpServer, ListensOnASystemChosenPortAndStartsAgainAfterStop) {
  Record rec;
  auto s = ServerRef::adopt(zel_http_server_new());
  ASSERT_TRUE(s);
  // A server that was never started answers stop with the same 15 as one that has already been
  // stopped.
  EXPECT_EQ(zel_http_server_stop(s.get()), 15u);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(zel_http_server_start(s.get(), 0, quick_handler, &rec), 0u);
    uint16_t port = zel_http_server_get_listen_port(s.get());
    EXPECT_NE(port, 0);
    EXPECT_EQ(zel_http_server_start(s.get(), 0, quick_handler, &rec), 14u);
    EXPECT_STREQ(zel_thread_get_name(s->accept_thread), "tcp_server");
    RawClient c(port);
    EXPECT_TRUE(c.ok());
    // The Record is shared by both rounds, so the second round waits for two entries. Waiting
    // before the stop makes sure that this round's handler has recorded its id.
    EXPECT_TRUE(rec.wait_for(size_t(round) + 1));
    EXPECT_EQ(zel_http_server_stop(s.get()), 0u);
    EXPECT_EQ(zel_http_server_stop(s.get()), 15u);
    EXPECT_FALSE(RawClient(port).ok()); // nothing listens any more
  }
  // Ids go on across restarts of one server object.
  EXPECT_EQ(rec.ids, (std::vector<uint32_t>{10000, 10001}));
}

TEST(HttpServer, StartOnAPortInUseFailsWith6) {
  Record rec;
  auto a = started(quick_handler, rec);
  auto b = ServerRef::adopt(zel_http_server_new());
  // Taken after both servers exist, so the comparison covers just what the failed start opened and
  // had to close again.
  int fds = open_fd_count();
  EXPECT_EQ(zel_http_server_start(b.get(), zel_http_server_get_listen_port(a.get()), quick_handler, &rec),
            6u);
  EXPECT_EQ(b->state, ZEL_HTTP_SERVER_STOPPED);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(HttpServer, NewFailsCleanlyWhenMemoryRunsOut) {
  int fds = open_fd_count();
  // Each round moves the failure one allocation further into the creation, until a server can be
  // made. A descriptor left open on any of the failing rounds would show in the final count.
  for (long n = 0; n < 12; ++n) {
    zel::test_fail_allocations_after(n);
    zel_http_server *s = zel_http_server_new();
    zel::test_fail_allocations_after(-1);
    if (s) {
      zel_http_server_release(s);
      break;
    }
  }
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(HttpServer, ConnectionsGetIdsInOrderAndClosedOnesLeaveThePool) {
  Record rec;
  auto s = started(waiting_handler, rec);
  uint16_t port = zel_http_server_get_listen_port(s.get());
  auto first = std::make_unique<RawClient>(port);
  ASSERT_TRUE(rec.wait_for(1));
  ASSERT_TRUE(wait_until([&] { return zel_http_conn_pool_get_count(s->pool) == 1; }));
  zel_http_conn *conn = zel_http_conn_pool_get_at(s->pool, 0);
  EXPECT_EQ(zel_http_conn_get_id(conn), 10000u);
  EXPECT_STREQ(zel_thread_get_name(conn->thread), "http_conn");
  EXPECT_STREQ(zel_http_conn_get_self_ip(conn), "127.0.0.1");

  // The peer leaves, the handler returns: the closed connection leaves the
  // pool at once, without waiting for another accept. The test holds a
  // reference of its own to look at it afterwards.
  auto held = zel::Ref<zel_http_conn>::adopt(zel_http_conn_clone(conn));
  first.reset();
  ASSERT_TRUE(rec.wait_for(2));
  // 8 is what the waiting receive returns once the peer has closed its end.
  EXPECT_EQ(rec.results[1], 8u);
  ASSERT_TRUE(wait_until([&] { return zel_http_conn_pool_get_count(s->pool) == 0; }));
  EXPECT_EQ(zel_http_conn_get_status(conn), ZEL_HTTP_CONN_CLOSED);
  EXPECT_EQ(zel_http_conn_get_socket_no(conn), -1);
  EXPECT_EQ(zel_http_conn_disconnect(conn), 5u);
  held.reset();

  RawClient second(port);
  // The first client left two entries, so the third belongs to the second client, and its id is at
  // index 2.
  ASSERT_TRUE(rec.wait_for(3));
  EXPECT_EQ(rec.ids[2], 10001u);
  // The count is checked first because an index past the end gives a null pointer, which must not
  // reach the id getter while the pool is still empty.
  ASSERT_TRUE(wait_until([&] {
    return zel_http_conn_pool_get_count(s->pool) == 1 &&
           zel_http_conn_get_id(zel_http_conn_pool_get_at(s->pool, 0)) == 10001u;
  }));
  conn = zel_http_conn_pool_get_at(s->pool, 0);
  EXPECT_EQ(zel_http_conn_get_status(conn), ZEL_HTTP_CONN_OPEN);
  EXPECT_STREQ(zel_http_conn_get_client_ip(conn), "127.0.0.1");
  EXPECT_EQ(zel_http_conn_get_client_port(conn), second.local_port());
  EXPECT_EQ(zel_http_conn_pool_get_at(s->pool, 1), nullptr);
}

// A connection that cannot be made (no memory for it, as when out of
// descriptors or threads) is closed, and the accept thread goes on after a
// short pause instead of ending.
TEST(HttpServer, AcceptGoesOnAfterAConnectionCannotBeMade) {
  Record rec;
  auto s = started(quick_handler, rec);
  uint16_t port = zel_http_server_get_listen_port(s.get());
  // Switched on after the server has started, so that the failure strikes the new connection and
  // not the start itself.
  zel::test_fail_allocations_after(0);
  {
    RawClient refused(port);
    // Also keeps the failure switched on until the server has dealt with this client. Turning it
    // off sooner could let the connection succeed.
    EXPECT_TRUE(refused.closed_by_server());
  }
  zel::test_fail_allocations_after(-1);
  RawClient next(port);
  ASSERT_TRUE(rec.wait_for(1));
  // The refused connection used up no id: the next one still gets the first, 10000.
  EXPECT_EQ(rec.ids, (std::vector<uint32_t>{10000}));
}

TEST(HttpServer, StopEndsAWaitingHandlerAtOnce) {
  Record rec;
  int fds = open_fd_count();
  {
    auto s = started(waiting_handler, rec);
    RawClient c(zel_http_server_get_listen_port(s.get()));
    ASSERT_TRUE(rec.wait_for(1));
    std::this_thread::sleep_for(50ms); // let the handler enter its wait
    auto start = Clock::now();
    EXPECT_EQ(zel_http_server_stop(s.get()), 0u);
    EXPECT_LT(Clock::now() - start, scaled(1000ms)); // far below the handler's 5,000 ms
    // Read without waiting: stop must not return before the handler has ended, so its second entry
    // has to be there already.
    ASSERT_EQ(rec.ids.size(), 2u);
    EXPECT_TRUE(rec.results[1] == 1u || rec.results[1] == 8u) << rec.results[1];
    EXPECT_EQ(zel_http_conn_pool_get_count(s->pool), 0u);
  }
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(HttpServer, ReleasingARunningServerStopsItAndClosesEverything) {
  Record rec;
  int fds = open_fd_count();
  {
    auto s = started(waiting_handler, rec);
    uint16_t port = zel_http_server_get_listen_port(s.get());
    RawClient a(port), b(port);
    ASSERT_TRUE(rec.wait_for(2));
  }
  // Two entries for each of the two connections. At the closing brace the clients close first and
  // the server reference goes last. Nothing waits here, so the release itself must have waited for
  // both handlers.
  EXPECT_EQ(rec.ids.size(), 4u);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(HttpServer, ARequestSplitOverTwoSegmentsIsReceivedWhole) {
  Record rec;
  auto s = started(echo_handler, rec);
  RawClient c(zel_http_server_get_listen_port(s.get()));
  c.write("POST /ctrl-int/1/volume HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");
  std::this_thread::sleep_for(100ms); // two segments, one receive
  c.write("67890");
  // 49 bytes: 17 for the status line, 20 for the length line, 2 for the blank line and 10 for the
  // body.
  EXPECT_EQ(c.read(49), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1234567890");
  ASSERT_TRUE(rec.wait_for(1));
  EXPECT_EQ(rec.results[0], 0u);
  // "10/10" is the point of the test: the note is made right after the first receive call, so that
  // call itself waited for the second segment. Had it returned early, the handler's loop would
  // still have echoed the whole body, but the note would say 5/10.
  EXPECT_EQ(rec.notes[0], "/ctrl-int/1/volume 10/10 from 127.0.0.1:" + std::to_string(c.local_port()));
}

TEST(HttpServer, MalformedAndOversizedRequestsGive9) {
  struct Case {
    const char *bytes;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nBad header\r\n\r\n"},
      {"GET /x HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"},
      {"GET /x HTTP/1.1\r\nContent-Length: 2097152\r\n\r\nabc"},
  };
  Record rec;
  auto s = started(echo_handler, rec);
  // Each case gets a connection of its own: a header line without a colon, a length too large for
  // 32 bits, and a length of 2,097,152 that is refused although only three body bytes follow.
  for (size_t i = 0; i < std::size(cases); ++i) {
    RawClient c(zel_http_server_get_listen_port(s.get()));
    c.write(cases[i].bytes);
    ASSERT_TRUE(rec.wait_for(i + 1));
    EXPECT_EQ(rec.results[i], 9u) << cases[i].bytes;
    // The handler sends no reply after a failed receive, so the first thing the client sees is the
    // end of the stream.
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST(HttpServer, RecvContentStopsAtTheBodyLimit) {
  struct Ctx {
    Record rec;
    uint32_t result = 0;
    uint32_t size = 0;
  } ctx;
  auto handler = [](zel_http_conn *conn, void *data) {
    auto *x = static_cast<Ctx *>(data);
    // Two bytes of room are left and three arrive. The expected size is unchanged, so a piece that
    // does not fit is refused whole, not cut to the two bytes that would.
    std::string near(ZEL_HTTP_MAX_CONTENT_LENGTH - 2, 'b');
    auto content =
        zel::Ref<zel_http_content>::adopt(zel_http_content_new_data(near.data(), uint32_t(near.size())));
    x->result = zel_http_conn_recv_content(conn, content.get(), 2000);
    x->size = zel_http_content_get_size(content.get());
    // Must come last: the lock in add() and wait_for() is what makes `result` and `size` visible
    // to the test's thread.
    x->rec.add(zel_http_conn_get_id(conn), x->result);
  };
  auto s = ServerRef::adopt(zel_http_server_new());
  ASSERT_EQ(zel_http_server_start(s.get(), 0, handler, &ctx), 0u);
  RawClient c(zel_http_server_get_listen_port(s.get()));
  c.write("abc");
  ASSERT_TRUE(ctx.rec.wait_for(1));
  EXPECT_EQ(ctx.result, 9u);
  EXPECT_EQ(ctx.size, ZEL_HTTP_MAX_CONTENT_LENGTH - 2);
}

TEST(HttpServer, RecvHandsOverEveryWaitingByte) {
  struct Ctx {
    Record rec;
    std::string got;
    std::vector<uint32_t> pieces;
  } ctx;
  auto handler = [](zel_http_conn *conn, void *data) {
    auto *x = static_cast<Ctx *>(data);
    auto collect = [](zel_http_conn *, const uint8_t *b, uint32_t n, void *ud) -> int32_t {
      auto *y = static_cast<Ctx *>(ud);
      y->got.append(reinterpret_cast<const char *>(b), n);
      y->pieces.push_back(n);
      return 0;
    };
    // Caps each piece at 1,000 bytes, so the 5,000 bytes sent need at least five calls of
    // `collect`, and joined together they must equal the input.
    zel_http_conn_set_recv_buf_size(conn, 1000);
    uint32_t r = 0;
    while (r == 0 && x->got.size() < 5000)
      r = zel_http_conn_recv(conn, collect, x, 2000);
    x->rec.add(zel_http_conn_get_id(conn), r);
  };
  auto s = ServerRef::adopt(zel_http_server_new());
  ASSERT_EQ(zel_http_server_start(s.get(), 0, handler, &ctx), 0u);
  RawClient c(zel_http_server_get_listen_port(s.get()));
  std::string data(5000, 'k');
  c.write(data);
  ASSERT_TRUE(ctx.rec.wait_for(1));
  EXPECT_EQ(ctx.rec.results[0], 0u);
  EXPECT_EQ(ctx.got, data);
  for (uint32_t n : ctx.pieces)
    EXPECT_LE(n, 1000u);
}

// A disconnect from another thread while the handler waits ends the wait;
// the connection's own thread then finds it closed and closes nothing again.
TEST(HttpServer, DisconnectWhileTheHandlerWaits) {
  Record rec;
  int fds = open_fd_count();
  {
    auto s = started(waiting_handler, rec);
    RawClient c(zel_http_server_get_listen_port(s.get()));
    ASSERT_TRUE(rec.wait_for(1));
    // The handler may run before the accept thread has put its connection
    // in the pool.
    ASSERT_TRUE(wait_until([&] { return zel_http_conn_pool_get_count(s->pool) == 1; }));
    // Held by the test too: the server releases a closed connection at once.
    auto conn_ref =
        zel::Ref<zel_http_conn>::adopt(zel_http_conn_clone(zel_http_conn_pool_get_at(s->pool, 0)));
    zel_http_conn *conn = conn_ref.get();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(zel_http_conn_disconnect(conn), 0u);
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_TRUE(rec.results[1] == 1u || rec.results[1] == 8u) << rec.results[1];
    // 5 means already disconnected. The first call closed the connection, even though the handler
    // was still using it at that moment.
    EXPECT_EQ(zel_http_conn_disconnect(conn), 5u);
    EXPECT_TRUE(c.closed_by_server());
  }
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(HttpConnPool, AddCountIndexAndClean) {
  Record rec;
  auto pool = zel::Ref<zel_http_conn_pool>::adopt(zel_http_conn_pool_new());
  ASSERT_TRUE(pool);
  int fds = open_fd_count();
  for (uint32_t i = 0; i < 3; ++i) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]); // the handler's receive sees the end of stream
    // The address and port are mere labels here, since the socket is one end of a local pair. The
    // connection takes over sv[0]: the test never closes it, and the final descriptor count shows
    // that it was closed.
    zel_http_conn *conn = zel_http_conn_new(sv[0], "10.0.0.1", 7000, waiting_handler, &rec);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(zel_http_conn_get_id(conn), 0u);
    zel_http_conn_set_id(conn, 1 + i);
    EXPECT_EQ(zel_http_conn_pool_add(pool.get(), conn), 0u);
  }
  EXPECT_EQ(zel_http_conn_pool_get_count(pool.get()), 3u);
  EXPECT_EQ(zel_http_conn_get_id(zel_http_conn_pool_get_at(pool.get(), 2)), 3u);
  // Three connections with two entries each.
  ASSERT_TRUE(rec.wait_for(6));
  for (uint32_t i = 0; i < 3; ++i) {
    zel_http_conn *conn = zel_http_conn_pool_get_at(pool.get(), i);
    // The second entry is made inside the handler, before it returns, so the closed status can
    // follow a little later. Without this wait the clean-up below could find a connection still
    // open and leave it in the pool.
    ASSERT_TRUE(wait_until([&] { return zel_http_conn_get_status(conn) == ZEL_HTTP_CONN_CLOSED; }));
  }
  zel_http_conn_pool_remove_closed(pool.get());
  EXPECT_EQ(zel_http_conn_pool_get_count(pool.get()), 0u);
  EXPECT_EQ(open_fd_count(), fds);
}

} // namespace
