// Helpers for tests on real sockets that must not reach the machine's
// interfaces: a child process in a network namespace of its own (loopback
// only, multicast on), and a speaker's multicast DNS responder on its
// loopback. Header-only: the tests that use it link the discovery module.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "discovery/mdns_responder.h"
#include "discovery/mdns_socket.h"

namespace zel::test {

// Runs `body` in a child in a fresh network namespace; the child's exit code
// is 0 when body returned true. The child is killed (by its PID) if it
// overruns.
inline void in_private_network(const std::function<bool()> &body) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
#ifdef ZEL_TEST_EMULATED
  // The user-mode emulator of the cross build passes multicast datagrams
  // on loopback in no usable form (seen with qemu 7.2); native runs cover it.
  GTEST_SKIP() << "multicast sockets under the emulator";
#endif
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up multicast on") == 0 && body();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the child overran";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// A speaker's responder of the test's own on loopback: announces once and
// answers queries until destroyed.
class FakeResponder {
public:
  explicit FakeResponder(mdns::ServiceRecord s) : responder_(std::move(s)) {
    mdns::Interface lo;
    ok_ = mdns::interface_with_address(htonl(INADDR_LOOPBACK), lo) && socket_.open({lo});
    if (!ok_) return;
    iface_ = lo;
    socket_.send_multicast(responder_.announcement(iface_.ipv4), iface_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  void goodbye() { socket_.send_multicast(responder_.goodbye(iface_.ipv4), iface_); }

private:
  void serve() {
    mdns::Datagram d;
    while (!stop_) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      while (socket_.receive(d)) {
        auto reply = responder_.answer(d.bytes, iface_.ipv4, false);
        if (!reply.empty()) socket_.send_multicast(reply, iface_);
      }
    }
  }
  mdns::Responder responder_;
  mdns::Socket socket_;
  mdns::Interface iface_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
};

template <class F> bool wait_until(std::chrono::milliseconds timeout, F done) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

} // namespace zel::test
