// Multicast DNS work per datagram: parsing a speaker's full answer, and the
// browse logic taking a datagram of 40 records while its cache is full (the
// cost a flood of names imposes on the browse thread).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "discovery/mdns_browser.h"
#include "discovery/mdns_packet.h"

namespace {

using namespace zel::mdns;

// PTR, SRV, TXT and A records of `count` speakers, starting at `first`.
Message speakers(int first, int count) {
  Message m;
  m.flags = kFlagResponse;
  for (int i = first; i < first + count; ++i) {
    std::string inst = "AABBCCDD" + std::to_string(i) + "@Speaker " + std::to_string(i) + "._raop._tcp.local";
    std::string host = "host-" + std::to_string(i) + ".local";
    Record ptr{"_raop._tcp.local", kTypePtr, false, 4500, inst, 0, 0, {}};
    Record srv{inst, kTypeSrv, true, 120, host, 7000, 0, {}};
    Record txt{inst, kTypeTxt, true, 4500,
               "",   0,        0,    {"cn=0,1,2,3", "et=0,3,5", "md=0,1,2", "am=Model", "sr=44100"}};
    Record a{host, kTypeA, true, 120, "", 0, 0x0A01A8C0u + static_cast<uint32_t>(i), {}};
    for (Record *r : {&ptr, &srv, &txt, &a})
      m.records.push_back(*r);
  }
  m.answer_count = m.records.size();
  return m;
}

void BM_ParseSpeakerAnswer(benchmark::State &state) {
  std::vector<uint8_t> d = build(speakers(0, 1));
  for (auto _ : state)
    benchmark::DoNotOptimize(parse(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseSpeakerAnswer);

void BM_BrowserTakesADatagramWithAFullCache(benchmark::State &state) {
  Browser b("_raop._tcp.local");
  b.poll(0);
  for (int i = 0; i < static_cast<int>(kMaxInstances); i += 5)
    b.receive(build(speakers(i, 5)), 1);
  if (b.services().size() != kMaxInstances) state.SkipWithError("the cache did not fill");
  std::vector<uint8_t> d = build(speakers(100000, 5)); // new names: refused by the full cache
  for (auto _ : state)
    b.receive(d, 2);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BrowserTakesADatagramWithAFullCache);

} // namespace

BENCHMARK_MAIN();
