// A scripted HTTP file server on loopback for the tests of network sources:
// ranges, a thread per connection, and faults (a dropped connection, a
// stop) at a byte position.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel::test {

// Serves one file over HTTP/1.1 with ranges, a thread per connection.
// Faults, each once: the first connection to pass byte `drop_at` of the
// body is closed there; the first to reach byte `stall_at` stops there for
// `stall_ms`; when negative, every connection stops there for good.
class FileServer {
public:
  explicit FileServer(std::vector<uint8_t> body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FileServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread &t : handlers_)
      t.join();
    close(fd_);
  }
  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/a.wav"; }

  bool ranges_taken = true; // false: a Range header is ignored and none is offered
  int64_t drop_at = -1;
  int64_t stall_at = -1;
  int64_t stall_ms = 0;
  std::atomic<int> connections{0};
  std::mutex mutex;
  std::vector<int64_t> ranges; // the first byte each request asked for

private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    while (wait_readable(fd_)) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Little in flight, so a fault lands where the reader is, not far
      // ahead of it in a connection's buffers.
      int small = 16384;
      setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      handlers_.emplace_back([this, c] {
        handle(c);
        close(c);
      });
    }
  }
  // Answers the requests of one connection until it closes.
  void handle(int c) {
    ++connections;
    std::string req;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = req.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(c)) return;
        ssize_t got = recv(c, buf, sizeof buf, 0);
        if (got <= 0) return;
        req.append(buf, static_cast<size_t>(got));
      }
      std::string head = req.substr(0, end);
      req.erase(0, end + 4);
      int64_t from = 0;
      if (size_t r = head.find("Range: bytes="); r != std::string::npos && ranges_taken)
        from = std::atoll(head.c_str() + r + 13);
      {
        std::lock_guard lock(mutex);
        ranges.push_back(from);
      }
      const auto size = static_cast<int64_t>(body_.size());
      std::string reply = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
      reply += std::string("Content-Type: audio/wav\r\n") + (ranges_taken ? "Accept-Ranges: bytes\r\n" : "") +
               "Content-Length: " + std::to_string(size - from) + "\r\n";
      if (from > 0)
        reply += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                 std::to_string(size) + "\r\n";
      reply += "\r\n";
      if (!send_all(c, reply.data(), static_cast<int64_t>(reply.size()))) return;
      for (int64_t at = from; at < size;) {
        int64_t piece = std::min<int64_t>(8192, size - at);
        if (drop_at >= 0 && at < drop_at && at + piece > drop_at && !dropped_.exchange(true)) {
          send_all(c, body_.data() + at, drop_at - at);
          return;
        }
        if (stall_at >= 0 && at <= stall_at && at + piece > stall_at &&
            (stall_ms < 0 || !stalled_.exchange(true))) {
          send_all(c, body_.data() + at, stall_at - at);
          at = stall_at;
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms);
          while (!stop_ && (stall_ms < 0 || std::chrono::steady_clock::now() < until))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (stop_ || stall_ms < 0) return;
          continue;
        }
        if (!send_all(c, body_.data() + at, piece)) return;
        at += piece;
      }
    }
  }
  bool send_all(int c, const uint8_t *p, int64_t n) {
    return send_all(c, reinterpret_cast<const char *>(p), n);
  }
  bool send_all(int c, const char *p, int64_t n) {
    while (n > 0 && !stop_) {
      ssize_t w = send(c, p, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= w;
    }
    return n == 0;
  }

  std::vector<uint8_t> body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false}, dropped_{false};
  std::thread thread_;
  std::vector<std::thread> handlers_; // one per connection, joined at the end
};

} // namespace zel::test
