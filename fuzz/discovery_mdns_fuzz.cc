// Multicast DNS datagrams from anyone on the network: the parser, the browse
// logic and the responder must take any bytes without harm, and whatever
// parses must survive a build and a second parse.
#include <cstddef>
#include <cstdint>

#include "discovery/mdns_browser.h"
#include "discovery/mdns_packet.h"
#include "discovery/mdns_responder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto m = zel::mdns::parse(bytes)) {
    std::vector<uint8_t> again = zel::mdns::build(*m);
    if (!zel::mdns::parse(again)) __builtin_trap();
  }
  static zel::mdns::Browser browser("_raop._tcp.local");
  static uint64_t now = 0;
  now += 700;
  browser.receive(bytes, now, 1);
  browser.poll(now);
  browser.take_events();
  static const zel::mdns::Responder responder(
      {"iTunes_Ctrl_0123456789ABCDEF", "_dacp._tcp.local", "zelcast-x.local", 3689, {"txtvers=1"}});
  responder.answer(bytes, 0x0100007F, size % 2 == 1);
  return 0;
}
