// A scripted RTSP peer for the session client tests: a loopback TCP server on
// a system-chosen port that records every request it receives, split into
// start line, header items in wire order and body, and answers each with the
// bytes a test-supplied responder returns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zel::test {

struct RecordedRequest {
  std::string method;
  std::string uri;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers; // wire order
  std::string body;
  int connection = 0; // 1 for the first accepted connection, then 2, ...

  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto &h : headers)
      names.push_back(h.first);
    return names;
  }
  // Value of the first item with this exact name, or nullopt.
  std::optional<std::string> header(const std::string &name) const {
    for (const auto &h : headers)
      if (h.first == name) return h.second;
    return std::nullopt;
  }
};

struct Reply {
  std::string bytes;        // written as they are; empty writes nothing
  bool close_after = false; // close the connection once written
  std::string later = {};   // written `gap` after `bytes`, in a segment of its own
  std::chrono::milliseconds gap{0};
};

class RecordingServer {
public:
  using Responder = std::function<Reply(const RecordedRequest &)>;

  // With `read` false the server accepts but never reads, with a small
  // receive buffer, so a sender soon finds the connection full.
  explicit RecordingServer(bool read = true) : read_(read) {
    if (pipe(wake_) != 0) std::abort();
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!read_) {
      int small = 4096;
      setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~RecordingServer() {
    char b = 0;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
  }

  RecordingServer(const RecordingServer &) = delete;
  RecordingServer &operator=(const RecordingServer &) = delete;

  uint16_t port() const { return port_; }

  void set_responder(Responder r) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(r);
  }

  // Waits until at least n requests have been recorded.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

  // Waits until n connections have been accepted and closed again by the peer.
  bool wait_for_closed(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return closed_ >= n; });
  }

  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  bool stopping() const {
    pollfd p{wake_[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  // Waits for fd (or the stop pipe); false when stopping.
  bool wait_readable(int fd) {
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int n = fd < 0 ? 1 : 2;
    while (poll(p, static_cast<nfds_t>(n), -1) < 0) {
    }
    return !(p[0].revents & POLLIN);
  }

  void run() {
    while (wait_readable(listen_fd_)) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      if (read_) {
        serve(fd);
      } else {
        wait_readable(-1);
      }
      close(fd);
      std::lock_guard lock(mutex_);
      ++closed_;
      cv_.notify_all();
      if (!read_) return;
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[65536];
    while (wait_readable(fd)) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      RecordedRequest r;
      while (take_request(buffer, r)) {
        Reply reply = record(std::move(r));
        if (!reply.bytes.empty()) (void)!send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
        if (!reply.later.empty()) {
          std::this_thread::sleep_for(reply.gap);
          (void)!send(fd, reply.later.data(), reply.later.size(), MSG_NOSIGNAL);
        }
        if (reply.close_after) return;
        r = RecordedRequest{};
      }
    }
  }

  Reply record(RecordedRequest r) {
    std::lock_guard lock(mutex_);
    r.connection = connections_;
    Reply reply = responder_ ? responder_(r) : Reply{};
    requests_.push_back(std::move(r));
    cv_.notify_all();
    return reply;
  }

  // Takes one whole request off the front of buffer, if there is one.
  static bool take_request(std::string &buffer, RecordedRequest &r) {
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = buffer.substr(0, end + 2);
    size_t eol = head.find("\r\n");
    std::string start = head.substr(0, eol);
    size_t s1 = start.find(' '), s2 = start.find(' ', s1 + 1);
    r.method = start.substr(0, s1);
    r.uri = start.substr(s1 + 1, s2 - s1 - 1);
    r.version = start.substr(s2 + 1);
    size_t length = 0;
    for (size_t pos = eol + 2; pos < head.size();) {
      size_t next = head.find("\r\n", pos);
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(": ");
      r.headers.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
      if (r.headers.back().first == "Content-Length") length = std::stoul(r.headers.back().second);
      pos = next + 2;
    }
    if (buffer.size() < end + 4 + length) return false;
    r.body = buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    return true;
  }

  const bool read_;
  int wake_[2] = {-1, -1};
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Responder responder_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
  int closed_ = 0;
};

} // namespace zel::test
