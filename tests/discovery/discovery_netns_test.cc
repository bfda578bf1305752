// Discovery over real sockets, each case in a child process with a network
// namespace of its own (loopback only, multicast on), so nothing reaches the
// machine's interfaces: browse and scan against a responder of the test's
// own, a listener that stops its browse, the remote-control announcement
// with its goodbye, and a ".local" name resolved through it. Needs root;
// skipped elsewhere.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "discovery/discovery.h"
#include "discovery/mdns_responder.h"
#include "discovery/mdns_socket.h"
#include "tests/support/private_network.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeResponder;
using test::in_private_network;
using test::wait_until;

mdns::ServiceRecord speaker_record() {
  return {"AABBCCDDEEFF@Unit Speaker",
          kSpeakerService,
          "unit-speaker.local",
          7000,
          {"cn=0,1", "et=1", "am=UnitModel", "sr=44100"}};
}

struct BrowseSeen {
  std::atomic<int> appeared{0}, gone{0};
  std::atomic<bool> stop_inside{false};
  char name[128] = "";
  uint32_t encryption = 0;
};

void on_browse(zelcast_browser *b, uint32_t event, const zelcast_speaker_info *s, void *data) {
  auto *seen = static_cast<BrowseSeen *>(data);
  if (event == ZELCAST_SPEAKER_APPEARED) {
    std::snprintf(seen->name, sizeof seen->name, "%s", s->name);
    seen->encryption = s->encryption;
    ++seen->appeared;
    if (seen->stop_inside) zelcast_browse_stop(b);
  } else if (event == ZELCAST_SPEAKER_GONE) {
    ++seen->gone;
  }
}

TEST(DiscoveryNetns, BrowseReportsAResponderComingAndGoing) {
  in_private_network([] {
    BrowseSeen seen;
    zelcast_browser *b = nullptr;
    if (zelcast_browse_start(on_browse, &seen, &b) != ZELCAST_OK) return false;
    bool ok;
    {
      FakeResponder r(speaker_record());
      ok = r.ok() && wait_until(5s, [&] { return seen.appeared == 1; });
      ok = ok && std::strcmp(seen.name, "Unit Speaker") == 0 && seen.encryption == ZELCAST_ENCRYPTION_RSA;
      if (ok) r.goodbye();
      ok = ok && wait_until(2s, [&] { return seen.gone == 1; });
    }
    zelcast_browse_stop(b);
    return ok;
  });
}

TEST(DiscoveryNetns, AListenerMayStopItsOwnBrowse) {
  in_private_network([] {
    FakeResponder r(speaker_record());
    BrowseSeen seen;
    seen.stop_inside = true;
    zelcast_browser *b = nullptr;
    if (!r.ok() || zelcast_browse_start(on_browse, &seen, &b) != ZELCAST_OK) return false;
    bool ok = wait_until(5s, [&] { return seen.appeared == 1; });
    // The browse's thread ends and frees it: no further event, nothing left
    // for the sanitizers to find.
    std::this_thread::sleep_for(300ms);
    return ok && seen.appeared == 1;
  });
}

TEST(DiscoveryNetns, ScanListsTheResponderWithItsTxt) {
  in_private_network([] {
    FakeResponder r(speaker_record());
    zelcast_speaker_info *list = nullptr;
    uint32_t count = 0;
    auto started = Clock::now();
    if (!r.ok() || zelcast_scan(1500, &list, &count) != ZELCAST_OK) return false;
    bool ok = Clock::now() - started < 4s && count == 1 && std::strcmp(list[0].name, "Unit Speaker") == 0 &&
              std::strcmp(list[0].address, "127.0.0.1") == 0 && list[0].port == 7000 &&
              list[0].txt_count == 4 && std::strcmp(list[0].txt[2], "am=UnitModel") == 0 &&
              std::strcmp(list[0].model, "UnitModel") == 0;
    zelcast_speaker_list_free(list, count);
    return ok;
  });
}

TEST(DiscoveryNetns, TheRemoteAnnouncementAnswersResolvesAndSaysGoodbye) {
  in_private_network([] {
    mdns::Interface lo;
    mdns::Socket watch;
    if (!mdns::interface_with_address(htonl(INADDR_LOOPBACK), lo) || !watch.open({lo})) return false;
    mdns::Browser browser(kRemoteService);
    auto seen = [&](mdns::Change what, std::chrono::milliseconds timeout) {
      return wait_until(timeout, [&] {
        mdns::Datagram d;
        for (const auto &q : browser.poll(0))
          watch.send_multicast(q, lo);
        while (watch.receive(d))
          browser.receive(d.bytes, 0, d.ifindex);
        for (const auto &e : browser.take_events())
          if (e.what == what && e.service.port == 3689) return true;
        return false;
      });
    };
    RemoteAnnouncer *a = remote_announce_start("0123456789ABCDEF", 3689, htonl(INADDR_LOOPBACK));
    if (!a || !seen(mdns::Change::appeared, 3s)) return false;
    char address[16] = "";
    bool resolved = resolve_ipv4("zelcast-0123456789abcdef.local", 2000, address) == ZELCAST_OK &&
                    std::strcmp(address, "127.0.0.1") == 0;
    remote_announce_stop(a);
    return resolved && seen(mdns::Change::gone, 2s) &&
           resolve_ipv4("nobody-here.local", 500, address) == ZELCAST_ERR_HOST_NOT_FOUND;
  });
}

} // namespace
} // namespace zel
