// The one-thread HTTP server: a poll loop over the listening socket, a
// wake-up descriptor and every open connection.
#include "http/http_loop_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <thread>
#include <vector>

#include "http/http_msg.h"
#include "http/http_parser.h"
#include "runtime/log.h"

namespace zel {
namespace {

constexpr uint32_t kFirstBackoffMs = 100;
constexpr uint32_t kLongestBackoffMs = 1000;
// Bytes read from a connection at a time; a remote-control request is about
// 200 bytes.
constexpr uint32_t kReadBytes = 4096;
// After the first answer on a connection, how long the loop only looks at
// it when it wakes for something else (see Conn::lazy_until_ms).
constexpr uint64_t kLazyWatchMs = 100;

uint64_t now_ms() noexcept {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool parse_ipv4(const char *text, uint32_t empty, uint32_t *address) noexcept {
  if (!text || !*text) {
    *address = empty;
    return true;
  }
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *address = a.s_addr;
  return true;
}

struct MsgDeleter {
  void operator()(zel_http_msg *m) const noexcept { zel_http_msg_release(m); }
};

struct Conn {
  int fd = -1;
  char ip[INET_ADDRSTRLEN] = "";
  MessageFramer framer;
  uint64_t waiting_since_ms = 0; // when the server began to wait for its next request
  std::string out;               // answer bytes not yet written
  size_t out_at = 0;
  uint64_t send_deadline_ms = 0;
  bool close_after = false; // the peer asked to close once answered
  uint32_t answered = 0;     // requests answered on it
  // A speaker opens a connection per request and closes it once answered.
  // Watching that connection for its end would cost a wake-up of its own
  // per request; instead, until this moment (set by its first answer) the
  // poll does not wait on it, and each wake-up of the loop reads it in
  // passing: its end is noticed when the next connection comes, or at the
  // latest here. A second request on it waits at most this long; from then
  // on the connection is watched as any other.
  uint64_t lazy_until_ms = 0;
  // The peer ended its side with every answer written: nothing is left to
  // say either way. Once the peer has acknowledged every byte sent, the
  // close resets the connection instead of ending it in turn: that spares
  // the peer's acknowledgement of our end and the peer its wait in
  // TIME_WAIT (it closed first); a peer that only shut its sending side
  // still reads what it received before the reset. With bytes still in
  // flight the close is the orderly one, which delivers them.
  bool reset_on_close = false;

  explicit Conn(FrameLimits limits) noexcept : framer(limits) {}
  ~Conn() {
    if (fd < 0) return;
    int in_flight = -1;
    if (reset_on_close && ::ioctl(fd, SIOCOUTQ, &in_flight) == 0 && in_flight == 0) {
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
  }
  bool writing() const noexcept { return out_at < out.size(); }
};

thread_local const HttpLoopServer *t_server = nullptr;

bool transient_accept_error(int error) noexcept {
  switch (error) {
  case EAGAIN:
#if EWOULDBLOCK != EAGAIN
  case EWOULDBLOCK:
#endif
  case EINTR:
  case ECONNABORTED:
  case EPROTO:
  case ENETDOWN:
  case ENOPROTOOPT:
  case EHOSTDOWN:
  case ENONET:
  case EHOSTUNREACH:
  case EOPNOTSUPP:
  case ENETUNREACH: return true;
  default: return false;
  }
}

// Whether the peer wants the connection closed after this request: HTTP/1.1
// keeps it unless "Connection: close", HTTP/1.0 closes it unless
// "Connection: keep-alive".
bool wants_close(zel_http_msg *msg) noexcept {
  const char *c = zel_http_header_get_value_by(zel_http_msg_get_header(msg), "Connection");
  const bool old = zel_http_msg_get_major_version(msg) == 1 && zel_http_msg_get_minor_version(msg) == 0;
  if (c && strcasecmp(c, "close") == 0) return true;
  if (c && strcasecmp(c, "keep-alive") == 0) return false;
  return old;
}

// Room for an answer's head: the status line, Content-Type and
// Content-Length with the reasons and types the handlers use.
constexpr size_t kHeadBytes = 256;

// Writes the head of `r` (status line, Content-Type when given,
// Content-Length, blank line) to `to`; its length, or 0 when it does not fit.
size_t format_head(char (&to)[kHeadBytes], const HttpLoopReply &r) noexcept {
  size_t used = 0;
  bool fits = true;
  auto text = [&](const char *t, size_t n) {
    if (!fits || n > kHeadBytes - used) {
      fits = false;
      return;
    }
    std::memcpy(to + used, t, n);
    used += n;
  };
  auto number = [&](uint64_t value) {
    char digits[20];
    size_t at = sizeof digits;
    do {
      digits[--at] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    text(digits + at, sizeof digits - at);
  };
  text("HTTP/1.1 ", 9);
  number(static_cast<uint64_t>(r.status < 0 ? 0 : r.status));
  text(" ", 1);
  text(r.reason, std::strlen(r.reason));
  if (r.content_type) {
    text("\r\nContent-Type: ", 16);
    text(r.content_type, std::strlen(r.content_type));
  }
  text("\r\nContent-Length: ", 18);
  number(r.body.size());
  text("\r\n\r\n", 4);
  return fits ? used : 0;
}

} // namespace

struct HttpLoopServer {
  std::thread thread;
  bool running = false; // the owner's
  int listen_fd = -1;
  int wake_fd = -1; // eventfd: written by stop
  std::atomic<bool> stopping{false};
  uint16_t port = 0;
  uint32_t peer_address = 0; // network byte order; 0: any
  HttpLoopOptions options;
  HttpLoopHandler handler = nullptr;
  void *data = nullptr;
  std::vector<std::unique_ptr<Conn>> conns; // the thread's

  void run() noexcept;
  void accept_some(uint64_t now, uint32_t &backoff_ms, uint64_t &resume_ms) noexcept;
  bool read_conn(Conn &c, uint64_t now) noexcept; // false: close it
  bool write_conn(Conn &c, uint64_t now) noexcept;
  bool serve(Conn &c, uint64_t now) noexcept;
  bool put(Conn &c, const char *head, size_t head_size, const std::string &body, uint64_t now);
  bool on_readable(Conn &c, uint64_t now) noexcept; // false: close it
};

namespace {

void close_fd(int &fd) noexcept {
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
}

int open_listener(uint32_t address, uint16_t port) noexcept {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 32) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

// Answers every whole request the connection holds, in order; false when it
// is to close (a malformed request, or no memory).
bool HttpLoopServer::serve(Conn &c, uint64_t now) noexcept {
  for (;;) {
    if (c.close_after) return true; // nothing after a request that closes
    if (c.framer.pending().empty()) return true;
    std::unique_ptr<zel_http_msg, MsgDeleter> msg(zel_http_msg_new());
    if (!msg) return false;
    MessageFramer::Take taken = c.framer.take(msg.get());
    if (taken == MessageFramer::Take::incomplete) return true;
    if (taken == MessageFramer::Take::malformed) return false;
    zel_http_msg_set_ip(msg.get(), c.ip);
    if (zel_http_msg_get_type(msg.get()) != HTTP_REQUEST) continue;
    try {
      HttpLoopReply reply;
      handler(msg.get(), c.ip, reply, data);
      char head[kHeadBytes];
      const size_t head_size = format_head(head, reply);
      if (head_size == 0 || !put(c, head, head_size, reply.body, now)) return false;
    } catch (...) {
      return false; // no memory for the answer
    }
    c.close_after = wants_close(msg.get());
    c.waiting_since_ms = now;
    c.lazy_until_ms = ++c.answered == 1 ? now + kLazyWatchMs : 0;
  }
}

// Sends an answer at once, head and body in one call, when nothing is
// waiting before it; keeps what the socket did not take (then false only
// when the connection failed). Throws when out of memory.
bool HttpLoopServer::put(Conn &c, const char *head, size_t head_size, const std::string &body,
                         uint64_t now) {
  size_t sent = 0;
  if (!c.writing()) {
    iovec parts[2] = {{const_cast<char *>(head), head_size},
                      {const_cast<char *>(body.data()), body.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(c.fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (sent == head_size + body.size()) return true;
    c.out.clear();
    c.out_at = 0;
    c.send_deadline_ms = now + options.request_timeout_ms;
  }
  if (sent < head_size) {
    c.out.append(head + sent, head_size - sent);
    c.out.append(body);
  } else {
    c.out.append(body, sent - head_size);
  }
  return true;
}

bool HttpLoopServer::read_conn(Conn &c, uint64_t now) noexcept {
  std::span<uint8_t> room = c.framer.room(kReadBytes);
  if (room.empty()) return false; // no memory, or a request past the bounds
  ssize_t n = ::recv(c.fd, room.data(), room.size(), 0);
  if (n == 0) {
    c.reset_on_close = !c.writing();
    return false;
  }
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  c.framer.commit(static_cast<size_t>(n));
  return serve(c, now);
}

bool HttpLoopServer::write_conn(Conn &c, uint64_t) noexcept {
  while (c.writing()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.out_at += static_cast<size_t>(n);
  }
  c.out.clear();
  c.out_at = 0;
  return !c.close_after;
}

// Reads what came and answers every whole request (the answers are sent as
// far as the socket takes them); a connection whose peer asked to close is
// closed as soon as its answers are out.
bool HttpLoopServer::on_readable(Conn &c, uint64_t now) noexcept {
  if (!read_conn(c, now)) return false;
  return c.writing() || !c.close_after;
}

void HttpLoopServer::accept_some(uint64_t now, uint32_t &backoff_ms, uint64_t &resume_ms) noexcept {
  // A few at a time, so a flood never starves the connections served; one
  // from the speaker per wake-up (the poll reports the next one), so that
  // no accept is tried in vain after each.
  for (int i = 0; i < 16; ++i) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (transient_accept_error(errno)) {
        backoff_ms = 0;
        return;
      }
      // Out of descriptors or memory: pause, then try again.
      if (backoff_ms == 0) ZEL_LOGI("accept failed: accepting again shortly");
      backoff_ms = backoff_ms == 0 ? kFirstBackoffMs : std::min(backoff_ms * 2, kLongestBackoffMs);
      resume_ms = now + backoff_ms;
      return;
    }
    backoff_ms = 0;
    if (peer_address != 0 && peer.sin_addr.s_addr != peer_address) {
      ::close(fd);
      continue;
    }
    if (conns.size() >= options.max_connections) {
      // The connection that has waited longest for a request gives way.
      auto idlest = conns.end();
      for (auto it = conns.begin(); it != conns.end(); ++it)
        if (!(*it)->writing() &&
            (idlest == conns.end() || (*it)->waiting_since_ms < (*idlest)->waiting_since_ms))
          idlest = it;
      if (idlest == conns.end()) {
        ::close(fd);
        continue;
      }
      conns.erase(idlest);
    }
    auto c = std::unique_ptr<Conn>(new (std::nothrow) Conn(options.limits));
    if (!c) {
      ::close(fd);
      continue;
    }
    c->fd = fd;
    inet_ntop(AF_INET, &peer.sin_addr, c->ip, sizeof c->ip);
    c->waiting_since_ms = now;
    // A speaker sends its request right after connecting: it is usually
    // here already, and is answered in this wake-up (a read that finds
    // nothing costs less than another round of the loop).
    if (!on_readable(*c, now)) return;
    try {
      conns.push_back(std::move(c));
    } catch (...) {
      // The connection closes with its owner.
    }
    return;
  }
}

void HttpLoopServer::run() noexcept {
  t_server = this;
  pthread_setname_np(pthread_self(), options.thread_name);
  uint32_t backoff_ms = 0;
  uint64_t resume_ms = 0;
  std::vector<pollfd> fds;
  fds.reserve(options.max_connections + 2);
  while (!stopping.load(std::memory_order_acquire)) {
    uint64_t now = now_ms();
    // Deadlines: a request not whole in time, an answer not written in time.
    for (size_t i = 0; i < conns.size();) {
      Conn &c = *conns[i];
      bool late =
          c.writing() ? now >= c.send_deadline_ms : now - c.waiting_since_ms >= options.request_timeout_ms;
      if (late)
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      else
        ++i;
    }
    uint64_t next = now + options.request_timeout_ms;
    for (const auto &c : conns) {
      next = std::min(next,
                      c->writing() ? c->send_deadline_ms : c->waiting_since_ms + options.request_timeout_ms);
      if (c->lazy_until_ms > now) next = std::min(next, c->lazy_until_ms);
    }
    const bool paused = backoff_ms != 0 && now < resume_ms;
    if (paused) next = std::min(next, resume_ms);
    fds.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    fds.push_back({paused ? -1 : listen_fd, POLLIN, 0});
    // A connection watched lazily is left out (a negative descriptor): even
    // with no events asked for, its end would wake the poll.
    for (const auto &c : conns)
      fds.push_back({!c->writing() && c->lazy_until_ms > now ? -1 : c->fd,
                     static_cast<short>(c->writing() ? POLLOUT : POLLIN), 0});
    int wait = static_cast<int>(std::min<uint64_t>(next > now ? next - now : 0, 60000)) + 1;
    int r = ::poll(fds.data(), fds.size(), wait);
    if (r < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (stopping.load(std::memory_order_acquire)) break;
    now = now_ms();
    // Connections first (the accepts below may change the list).
    std::vector<Conn *> gone;
    for (size_t i = 0; i < conns.size() && i + 2 < fds.size(); ++i) {
      Conn &c = *conns[i];
      const short ev = fds[i + 2].revents;
      // One watched lazily is read in every wake-up: a read that finds
      // nothing is cheaper than a wake-up of its own for its end.
      if (!ev && fds[i + 2].fd >= 0) continue;
      bool keep = true;
      if (c.writing()) {
        keep = (ev & (POLLERR | POLLHUP | POLLNVAL)) == 0 && write_conn(c, now);
      } else {
        keep = (ev & POLLNVAL) == 0 && on_readable(c, now);
      }
      if (!keep) gone.push_back(&c);
    }
    if (!gone.empty())
      conns.erase(std::remove_if(conns.begin(), conns.end(),
                                 [&](const std::unique_ptr<Conn> &c) {
                                   return std::find(gone.begin(), gone.end(), c.get()) != gone.end();
                                 }),
                  conns.end());
    if (!paused && ((fds[1].revents & POLLIN) || backoff_ms != 0)) accept_some(now, backoff_ms, resume_ms);
  }
  conns.clear();
  t_server = nullptr;
}

HttpLoopServer *http_loop_new() noexcept {
  return new (std::nothrow) HttpLoopServer;
}

void http_loop_release(HttpLoopServer *s) noexcept {
  if (!s) return;
  http_loop_stop(s);
  delete s;
}

uint32_t http_loop_start(HttpLoopServer *s, uint16_t port, const HttpLoopOptions &options,
                         HttpLoopHandler handler, void *data) noexcept {
  if (!s || !handler) return 6;
  if (s->running) return 14;
  uint32_t listen = 0, peer = 0;
  if (!parse_ipv4(options.listen_ip, htonl(INADDR_ANY), &listen) || !parse_ipv4(options.peer_ip, 0, &peer))
    return 6;
  s->options = options;
  s->options.listen_ip = s->options.peer_ip = nullptr; // not kept: the caller's texts
  if (s->options.max_connections == 0) s->options.max_connections = 1;
  s->peer_address = peer;
  s->handler = handler;
  s->data = data;
  s->listen_fd = open_listener(listen, port);
  if (s->listen_fd < 0) return 6;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  s->port =
      ::getsockname(s->listen_fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? ntohs(a.sin_port) : port;
  s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd < 0) {
    close_fd(s->listen_fd);
    return 6;
  }
  s->stopping.store(false);
  try {
    s->thread = std::thread([s] { s->run(); });
  } catch (...) {
    close_fd(s->wake_fd);
    close_fd(s->listen_fd);
    return 6;
  }
  s->running = true;
  return 0;
}

uint32_t http_loop_stop(HttpLoopServer *s) noexcept {
  if (!s || !s->running) return 15;
  s->stopping.store(true, std::memory_order_release);
  uint64_t one = 1;
  (void)!::write(s->wake_fd, &one, sizeof one);
  if (s->thread.joinable()) s->thread.join();
  close_fd(s->wake_fd);
  close_fd(s->listen_fd);
  s->running = false;
  s->port = 0;
  return 0;
}

uint16_t http_loop_port(const HttpLoopServer *s) noexcept {
  return s ? s->port : 0;
}

bool http_loop_on_thread(const HttpLoopServer *s) noexcept {
  return s && t_server == s;
}

} // namespace zel
