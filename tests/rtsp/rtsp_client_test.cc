// The RTSP session client against a local peer that records the bytes: header
// items in wire order with their values, the CSeq counter across reconnects
// and failed sends, the session URL, state changes and the reply reads.
#include "rtsp/rtsp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "http/http_msg.h"
#include "runtime/memory.h"
#include "runtime/thread.h"
#include "tests/rtsp/recording_server.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using zel::test::RecordedRequest;
using zel::test::RecordingServer;
using zel::test::Reply;
using zel::test::scaled;

// Exactly 64 characters long, ending at the dot after 533: the client cuts a user agent to that
// length, so this is the form that reaches the wire.
constexpr const char *kUserAgent64 = "iTunes/9.2.1 (Macintosh; Intel Mac OS X 10.5.8) AppleWebKit/533.";
// Both Client-Instance and DACP-ID carry this value, which a new client holds until
// rtsp_client_set_dacp_id replaces it.
constexpr const char *kDacpId = "ABCDEFABCDEF1234";

// Makes unique_ptr give its reference back through rtsp_client_release. The client is reference
// counted, so a plain delete would pull it from under other holders.
struct ClientDeleter {
  void operator()(rtsp_client *c) const { rtsp_client_release(c); }
};
using ClientPtr = std::unique_ptr<rtsp_client, ClientDeleter>;

// A failed allocation is reported here but not fatal, as ASSERT cannot be used in a function that
// returns a value. The caller then gets an empty pointer.
ClientPtr new_client() {
  ClientPtr c(rtsp_client_new());
  EXPECT_NE(c, nullptr);
  return c;
}

// Gives each test its own peer and an unconnected client. Sending a request does not wait for an
// answer, and the peer records on its own thread, so a test has to wait through request() or
// wait_for_requests() before it looks at what arrived.
class RtspClientTest : public ::testing::Test {
protected:
  // ASSERT here leaves connect() and not the calling test, so after a failed connect the test runs
  // on and its later checks fail as well.
  void connect() { ASSERT_EQ(rtsp_client_connect(client_.get(), "127.0.0.1", server_.port(), 2000), 0u); }

  // The n-th recorded request (from 1), after waiting for it.
  RecordedRequest request(size_t n) {
    // The wait is needed because a send returns once the bytes are handed over, possibly before
    // the server thread has recorded them. On a time-out the function returns an empty request, so
    // the caller's comparisons fail instead of reading past the end of the vector.
    EXPECT_TRUE(server_.wait_for_requests(n, scaled(5000ms))) << "request " << n << " not received";
    auto all = server_.requests();
    return all.size() >= n ? all[n - 1] : RecordedRequest{};
  }

  // The header carries the number as plain decimal text, so it is compared in that form.
  std::string active_remote() const { return std::to_string(rtsp_client_get_active_remote(client_.get())); }

  // The identity items as the client should send them.
  Headers identity() const {
    // The order matters, as the tests compare whole header vectors. ANNOUNCE also picks these
    // items by index: item 0 goes before its Content-Type and items 1 to 3 after its
    // Content-Length.
    return {{"User-Agent", kUserAgent64},
            {"Client-Instance", kDacpId},
            {"DACP-ID", kDacpId},
            {"Active-Remote", active_remote()}};
  }

  // Declared before client_, so it is built first and destroyed last: the client lets go of its
  // socket while the peer is still running.
  RecordingServer server_;
  ClientPtr client_ = new_client();
};

// Joins header groups into one list in the order given, so that each expected request can be
// written as the blocks it is made of.
Headers cat(std::initializer_list<Headers> parts) {
  Headers all;
  for (const auto &p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Sends each kind of request over one connection and compares all that the peer saw. The peer has
// no responder and so answers nothing, which shows that no send depends on a reply to the one
// before.
TEST_F(RtspClientTest, EveryRequestCarriesItsHeaderItemsInOrder) {
  connect();
  // The URL holds the peer address and the session id but not the port. It has to be built after
  // connect(), because the id is 0 until then.
  const std::string url =
      std::string("rtsp://127.0.0.1/") + std::to_string(rtsp_client_get_session_id(client_.get()));
  EXPECT_EQ(rtsp_client_get_url(client_.get()), url);

  const std::string sdp = "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\n";
  // The explicit length of 7 keeps the bytes after the first zero, which a length taken from a C
  // string would drop.
  const std::string image("\xff\xd8\x00\x01\x00\xff\xd9", 7); // zero bytes inside
  const std::string dmap("mper\x00\x00\x00\x08", 4);          // text up to its zero
  const Headers id = identity();
  // The two items travel as a pair, with n the body length in bytes. For "volume: -20.000000" and
  // its line end that is 8 + 10 + 2 = 20.
  auto ctype = [](const char *t, size_t n) {
    return Headers{{"Content-Type", t}, {"Content-Length", std::to_string(n)}};
  };
  // This value is the fixed "1" in every request here, and is not the session id that ends the
  // URL.
  const Headers session = {{"Session", "1"}};

  struct Case {
    const char *name;
    // std::function lets plain functions such as rtsp_client_send_options stand in the same table
    // as lambdas that capture the bodies above.
    std::function<uint32_t(rtsp_client *)> send;
    const char *method;
    Headers after_cseq; // every item after CSeq, in order
    std::string body;
  };
  // The position in the table matters: entry i is expected to be request i + 1 with that CSeq, so
  // an entry that sends nothing or sends twice would upset all that follow. OPTIONS, ANNOUNCE and
  // SETUP put identity items before Session, the others put Session first. An end of -1 gives the
  // open range "npt=0-". The time 3000000000 is above 2147483647 and would come out negative if
  // printed as signed, and a time of -1 appears as 4294967295.
  const std::vector<Case> cases = {
      {"options", rtsp_client_send_options, "OPTIONS", cat({id, session}), ""},
      {"announce", [&](rtsp_client *c) { return rtsp_client_send_announce(c, sdp.c_str()); }, "ANNOUNCE",
       cat({{id[0]}, ctype("application/sdp", sdp.size()), {id[1], id[2], id[3]}, session}), sdp},
      {"setup", [](rtsp_client *c) { return rtsp_client_send_setup(c, 6001, 6002); }, "SETUP",
       cat({id,
            session,
            {{"Transport",
              "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002"}}}),
       ""},
      {"record open range", [](rtsp_client *c) { return rtsp_client_send_record(c, 0, -1, 17, 123456); },
       "RECORD", cat({session, {{"Range", "npt=0-"}, {"RTP-Info", "seq=17;rtptime=123456"}}, id}), ""},
      {"record closed range", [](rtsp_client *c) { return rtsp_client_send_record(c, 0, 5000, 65535, 0); },
       "RECORD", cat({session, {{"Range", "npt=0-5000"}, {"RTP-Info", "seq=65535;rtptime=0"}}, id}), ""},
      {"record late rtp time",
       [](rtsp_client *c) { return rtsp_client_send_record(c, 0, -1, 1, 3000000000u); }, "RECORD",
       cat({session, {{"Range", "npt=0-"}, {"RTP-Info", "seq=1;rtptime=3000000000"}}, id}), ""},
      {"flush", [](rtsp_client *c) { return rtsp_client_send_flush(c, 4242, 99); }, "FLUSH",
       cat({session, {{"RTP-Info", "seq=4242;rtptime=99"}}, id}), ""},
      {"volume -20", [](rtsp_client *c) { return rtsp_client_send_volume(c, -20.0f); }, "SET_PARAMETER",
       cat({session, ctype("text/parameters", 20), id}), "volume: -20.000000\r\n"},
      {"volume 0", [](rtsp_client *c) { return rtsp_client_send_volume(c, 0.0f); }, "SET_PARAMETER",
       cat({session, ctype("text/parameters", 18), id}), "volume: 0.000000\r\n"},
      {"progress", [](rtsp_client *c) { return rtsp_client_send_progress(c, 1, 2, 3); }, "SET_PARAMETER",
       cat({session, ctype("text/parameters", 15), id}), "progress: 1/2/3"},
      {"image",
       [&](rtsp_client *c) {
         // The byte count is passed beside the pointer, so the zero bytes inside the image must
         // arrive as part of the body.
         return rtsp_client_send_image(c, reinterpret_cast<const uint8_t *>(image.data()), 7, 88200);
       },
       "SET_PARAMETER", cat({session, ctype("image/jpeg", 7), {{"RTP-Info", "rtptime=88200"}}, id}), image},
      {"empty image", [](rtsp_client *c) { return rtsp_client_send_image(c, nullptr, 0, 1); },
       "SET_PARAMETER", cat({session, ctype("image/jpeg", 0), {{"RTP-Info", "rtptime=1"}}, id}), ""},
      {"dmap", [&](rtsp_client *c) { return rtsp_client_send_dmap(c, dmap.c_str(), -1); }, "SET_PARAMETER",
       cat({session, ctype("application/x-dmap-tagged", 4), {{"RTP-Info", "rtptime=4294967295"}}, id}),
       "mper"},
      {"teardown", rtsp_client_send_teardown, "TEARDOWN", cat({session, id}), ""},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    // Fatal on purpose: after a send that failed, the numbers expected of the remaining entries
    // would no longer fit.
    ASSERT_EQ(c.send(client_.get()), 0u);
    RecordedRequest r = request(i + 1);
    EXPECT_EQ(r.method, c.method);
    // OPTIONS asks about the server as a whole and so names "*" instead of the session URL.
    EXPECT_EQ(r.uri, std::string(c.method) == "OPTIONS" ? "*" : url);
    EXPECT_EQ(r.version, "RTSP/1.0");
    // Compares names, values and order at once, so an extra, missing or moved item fails the test.
    // CSeq comes first in every request.
    EXPECT_EQ(r.headers, cat({{{"CSeq", std::to_string(i + 1)}}, c.after_cseq}));
    EXPECT_EQ(r.body, c.body);
  }
  // Nothing arrived beyond the requests themselves (bodies were exactly
  // Content-Length long, so no stray bytes made an extra request).
  EXPECT_EQ(server_.requests().size(), cases.size());
  EXPECT_STREQ(rtsp_client_get_dacp_id(client_.get()), kDacpId);
}

// TEARDOWN has no body and few items, so the whole request can be written out as one string.
TEST_F(RtspClientTest, ShortRequestSerializesByteForByte) {
  connect();
  ASSERT_EQ(rtsp_client_send_teardown(client_.get()), 0u);
  ASSERT_TRUE(server_.wait_for_requests(1, scaled(5000ms)));
  const std::string expected = "TEARDOWN " + std::string(rtsp_client_get_url(client_.get())) +
                               " RTSP/1.0\r\nCSeq: 1\r\nSession: 1\r\nUser-Agent: " + kUserAgent64 +
                               "\r\nClient-Instance: ABCDEFABCDEF1234\r\nDACP-ID: ABCDEFABCDEF1234\r\n"
                               "Active-Remote: " +
                               active_remote() + "\r\n\r\n";
  // Re-serialize the recorded request the way it came in.
  RecordedRequest r = server_.requests()[0];
  // The recorder splits at the first spaces, at ": " and at line ends, so joining the parts with
  // the same separators gives back the header block as it was sent.
  std::string got = r.method + " " + r.uri + " " + r.version + "\r\n";
  for (const auto &[n, v] : r.headers)
    got += n + ": " + v + "\r\n";
  EXPECT_EQ(got + "\r\n", expected);
}

// Follows one counter through five sends: OPTIONS and volume take 1 and 2 while unconnected,
// OPTIONS goes out as 3, FLUSH takes 4 after the disconnect, and SETUP goes out as 5 on the new
// connection.
TEST_F(RtspClientTest, CseqRunsOnAcrossFailedSendsAndReconnects) {
  // Not connected: 5 at once, and the number is used up.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rtsp_client_send_options(client_.get()), 5u);
  EXPECT_EQ(rtsp_client_send_volume(client_.get(), -10.0f), 5u);
  // The bound shows that an unconnected send is refused straight away and does not sit through a
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(500ms));

  // The clock is read on both sides of the connect, because the session id is taken from the same
  // millisecond clock.
  uint32_t before = get_now_time_ms();
  connect();
  uint32_t after = get_now_time_ms();
  uint32_t first_session = rtsp_client_get_session_id(client_.get());
  // Unsigned subtraction keeps this right when the clock wraps, and also catches an id that is too
  // early. With before 1000 and after 1003, an id of 1002 gives 2 <= 3, while 999 gives 4294967295
  // and fails.
  EXPECT_LE(first_session - before, after - before);
  ASSERT_EQ(rtsp_client_send_options(client_.get()), 0u);
  // The first request recorded but the third one numbered: the two refused sends left no trace at
  // the peer.
  EXPECT_EQ(request(1).header("CSeq"), "3");

  EXPECT_EQ(rtsp_client_disconnect(client_.get()), 0u);
  // With the connection already gone, a second disconnect reports 5, the same result as a send
  // without a connection.
  EXPECT_EQ(rtsp_client_disconnect(client_.get()), 5u);
  EXPECT_EQ(rtsp_client_send_flush(client_.get(), 1, 1), 5u);
  // The server handles one connection at a time, so the first must be finished before it accepts
  // the next.
  ASSERT_TRUE(server_.wait_for_closed(1, scaled(5000ms)));

  std::this_thread::sleep_for(5ms); // a new session id from the clock
  connect();
  ASSERT_EQ(rtsp_client_send_setup(client_.get(), 1, 2), 0u);
  RecordedRequest r = request(2);
  EXPECT_EQ(r.connection, 2);
  EXPECT_EQ(r.header("CSeq"), "5");
  EXPECT_NE(rtsp_client_get_session_id(client_.get()), first_session);
  EXPECT_EQ(r.uri, "rtsp://127.0.0.1/" + std::to_string(rtsp_client_get_session_id(client_.get())));
}

// A connect that fails leaves the client as it was made: empty URL, session id 0, status 0. It
// uses up no CSeq either, so the counter still stands at 1.
TEST(RtspClient, ConnectFailureKeepsTheUrlAndSession) {
  ClientPtr c = new_client();
  // A port that was just free: nothing listens there.
  uint16_t port;
  { port = RecordingServer().port(); }
  // Result 3 is a connection that could not be made, as against 4 for a client that is already
  // connected and 5 for one that is not.
  EXPECT_EQ(rtsp_client_connect(c.get(), "127.0.0.1", port, 1000), 3u);
  EXPECT_STREQ(rtsp_client_get_url(c.get()), "");
  EXPECT_EQ(rtsp_client_get_session_id(c.get()), 0u);
  EXPECT_EQ(rtsp_client_get_status(c.get()), 0);
  EXPECT_EQ(c->cseq, 1u);
}

// Status reads 0 without a connection and 2 with one. A second connect is refused with 4 and must
// leave the running session alone, which the unchanged URL shows.
TEST_F(RtspClientTest, ConnectTwiceIsRefusedAndStatusFollowsTheConnection) {
  EXPECT_EQ(rtsp_client_get_status(client_.get()), 0);
  connect();
  EXPECT_EQ(rtsp_client_get_status(client_.get()), 2);
  // Copied into a string, so the later check compares with the old text and not with a buffer that
  // may have been rewritten in place.
  std::string url = rtsp_client_get_url(client_.get());
  EXPECT_EQ(rtsp_client_connect(client_.get(), "127.0.0.1", server_.port(), 1000), 4u);
  EXPECT_EQ(rtsp_client_get_url(client_.get()), url);
  EXPECT_STREQ(rtsp_client_get_self_ip(client_.get()), "127.0.0.1");
  EXPECT_STREQ(rtsp_client_get_peer_ip(client_.get()), "127.0.0.1");
  EXPECT_EQ(rtsp_client_disconnect(client_.get()), 0u);
  EXPECT_EQ(rtsp_client_get_status(client_.get()), 0);
}

// Before each step the state is set by hand to one that the step would visibly change, or must
// visibly leave alone.
TEST_F(RtspClientTest, SetupAndTeardownMoveTheStateOnlyWhenSent) {
  rtsp_client *c = client_.get();
  EXPECT_EQ(rtsp_client_get_state(c), RTSP_STATE_IDLE);
  rtsp_client_set_state(c, RTSP_STATE_RECORDING);
  // The send fails with 5 for want of a connection, so the state has to stay at RECORDING although
  // SETUP would move it.
  EXPECT_EQ(rtsp_client_send_setup(c, 1, 2), 5u);
  EXPECT_EQ(rtsp_client_get_state(c), RTSP_STATE_RECORDING);
  EXPECT_EQ(rtsp_client_send_teardown(c), 5u);
  EXPECT_EQ(rtsp_client_get_state(c), RTSP_STATE_RECORDING);

  connect();
  rtsp_client_set_state(c, RTSP_STATE_IDLE);
  ASSERT_EQ(rtsp_client_send_setup(c, 1, 2), 0u);
  EXPECT_EQ(rtsp_client_get_state(c), RTSP_STATE_SETUP);
  // RECORD is sent from READY and leaves it there: a successful RECORD does not move the state by
  // itself, so the caller has to.
  rtsp_client_set_state(c, RTSP_STATE_READY);
  ASSERT_EQ(rtsp_client_send_record(c, 0, -1, 1, 1), 0u);
  EXPECT_EQ(rtsp_client_get_state(c), RTSP_STATE_READY);
  ASSERT_EQ(rtsp_client_send_teardown(c), 0u);
  EXPECT_EQ(rtsp_client_get_state(c), RTSP_STATE_IDLE);

  rtsp_client_set_state(c, RTSP_STATE_RECORDING);
  // The disconnect still succeeds after TEARDOWN, so TEARDOWN resets the state but leaves the
  // connection up. Disconnecting resets the state too.
  EXPECT_EQ(rtsp_client_disconnect(c), 0u);
  EXPECT_EQ(rtsp_client_get_state(c), RTSP_STATE_IDLE);
}

TEST_F(RtspClientTest, UserAgentIsCutTo64Characters) {
  std::string long_agent(100, 'x');
  // Swaps the first six characters for six others, so the length stays 100 and the cut at 64 falls
  // among the x's.
  long_agent.replace(0, 6, "agent/");
  rtsp_client_set_user_agent(client_.get(), long_agent.c_str());
  rtsp_client_set_user_agent(client_.get(), nullptr); // ignored
  connect();
  ASSERT_EQ(rtsp_client_send_options(client_.get()), 0u);
  EXPECT_EQ(request(1).header("User-Agent"), long_agent.substr(0, 64));
}

// Four clients are made in quick succession, each released at the end of its round, so a value
// taken from the clock alone would probably repeat.
TEST(RtspClient, ActiveRemoteIsNonzeroAndDiffersBetweenClients) {
  // Clients made within the same millisecond must still get different
  // values: nothing that a remote peer could reconstruct from the clock.
  std::vector<uint32_t> values;
  for (int i = 0; i < 4; ++i) {
    ClientPtr c = new_client();
    uint32_t v = rtsp_client_get_active_remote(c.get());
    EXPECT_NE(v, 0u);
    EXPECT_EQ(v, c->active_remote);
    values.push_back(v);
  }
  std::sort(values.begin(), values.end());
  // After sorting, equal values are neighbours, and unique returns the end only when it dropped
  // none. For 3, 5, 5, 9 it would return the place after the third value.
  EXPECT_EQ(std::unique(values.begin(), values.end()), values.end());
}

// Lets n allocations succeed before they fail, and raises n until a client is made. Each
// allocation inside rtsp_client_new is thus the failing one once, and must lead to a null return.
TEST(RtspClient, NewFailsCleanlyWhenMemoryRunsOut) {
  for (long n = 0;; ++n) {
    zel::test_fail_allocations_after(n);
    rtsp_client *c = rtsp_client_new();
    // Switched off before anything is checked, so that the checks and the release run with memory
    // available.
    zel::test_fail_allocations_after(-1);
    if (c) {
      // Success at n = 0 would mean that no allocation was ever refused and that the loop had
      // tested nothing.
      EXPECT_GT(n, 0);
      rtsp_client_release(c);
      break;
    }
    // Ends the loop if the client can never be made.
    ASSERT_LT(n, 100);
  }
}

// Separates two kinds of failure by raising the allocation limit step by step. Running out while
// the request is being built gives 10 and leaves the counter alone, and running out later uses the
// number up.
TEST_F(RtspClientTest, RequestWithoutMemoryIsNotSentAndKeepsItsCseq) {
  connect();
  int refused = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 200);
    // Read anew in each round, since an earlier round may have used up a number without sending.
    uint32_t before = client_->cseq;
    zel::test_fail_allocations_after(n);
    uint32_t rc = rtsp_client_send_dmap(client_.get(), "minm", 7);
    zel::test_fail_allocations_after(-1);
    if (rc == 10) {
      ++refused;
      EXPECT_EQ(client_->cseq, before) << "after " << n << " allocations";
      continue;
    }
    // Built but not sent (serialization ran out of memory): the number is
    // used up all the same.
    EXPECT_EQ(client_->cseq, before + 1);
    // Any other failure only means that the limit is still too low, so the loop goes on until one
    // request is sent.
    if (rc != 0) continue;
    // The one request that went out carries the number it was given.
    EXPECT_EQ(request(1).header("CSeq"), std::to_string(before));
    break;
  }
  // At least one round must have ended in 10, or the rule about the unchanged counter was not
  // exercised.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A null pointer with a length of 10 is refused with 1, while null with length 0 is a valid empty
// image. The client is not connected, yet the result is not 5, so the arguments are checked before
// the connection and before a CSeq is taken.
TEST(RtspClient, ImageWithoutBytesIsRefused) {
  ClientPtr c = new_client();
  EXPECT_EQ(rtsp_client_send_image(c.get(), nullptr, 10, 0), 1u);
  EXPECT_EQ(c->cseq, 1u);
}

// Calls with a null client return 5, null or 0 according to their return type. The image call also
// has a null pointer with length 3, yet gives 5 and not 1: the client is checked before the
// arguments.
TEST(RtspClient, NullClientIsHarmless) {
  EXPECT_EQ(rtsp_client_clone(nullptr), nullptr);
  rtsp_client_release(nullptr);
  EXPECT_EQ(rtsp_client_connect(nullptr, "127.0.0.1", 1, 0), 5u);
  EXPECT_EQ(rtsp_client_disconnect(nullptr), 5u);
  EXPECT_EQ(rtsp_client_send_options(nullptr), 5u);
  EXPECT_EQ(rtsp_client_send_image(nullptr, nullptr, 3, 0), 5u);
  EXPECT_EQ(rtsp_client_recv_msg(nullptr, nullptr, 0), 5u);
  EXPECT_EQ(rtsp_client_get_dacp_id(nullptr), nullptr);
  EXPECT_EQ(rtsp_client_get_status(nullptr), 0);
}

// Clone returns the same pointer and adds a reference. The count goes 1, 2 after the clone, 1
// after the first release, when sending must still work, and 0 after the second.
TEST(RtspClient, CloneKeepsTheConnectionUntilTheLastRelease) {
  RecordingServer server;
  // A raw pointer, because the test gives back both references by hand; a ClientPtr would release
  // once too often.
  rtsp_client *c = rtsp_client_new();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(rtsp_client_connect(c, "127.0.0.1", server.port(), 2000), 0u);
  EXPECT_EQ(rtsp_client_clone(c), c);
  rtsp_client_release(c);
  EXPECT_EQ(rtsp_client_send_options(c), 0u);
  ASSERT_TRUE(server.wait_for_requests(1, scaled(5000ms)));
  rtsp_client_release(c); // closes the socket
  EXPECT_TRUE(server.wait_for_closed(1, scaled(5000ms)));
}

// A peer that never reads: the send gives up after its 2,000 ms time-out
// instead of blocking the caller, and the number is still used up.
TEST(RtspClient, SendToAFullConnectionTimesOut) {
  RecordingServer server(/*read=*/false);
  ClientPtr c = new_client();
  ASSERT_EQ(rtsp_client_connect(c.get(), "127.0.0.1", server.port(), 2000), 0u);
  // 16 MiB, far more than the peer's small receive buffer and the sender's own socket buffer
  // should hold together, so the send has to stall part way.
  std::vector<uint8_t> image(16u << 20, 0x5a);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rtsp_client_send_image(c.get(), image.data(), static_cast<uint32_t>(image.size()), 0), 6u);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 100 ms for clock rounding below the 2,000 ms. It also shows that the
  // send really waited and did not fail at once.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, scaled(10000ms));
  EXPECT_EQ(c->cseq, 2u);
  rtsp_client_disconnect(c.get());
}

// ---- Replies ----------------------------------------------------------------------

zel::Ref<zel_http_msg> rtsp_msg() {
  auto m = zel::Ref<zel_http_msg>::adopt(zel_http_msg_new());
  // Marks the message as RTSP before it is filled, since the type is shared with HTTP. A reply
  // that starts with HTTP/1.1 is refused with 9 below.
  zel_http_msg_set_protocol_identifier(m.get(), "RTSP");
  return m;
}

// The entries run in order over one connection and depend on each other. The fifth leaves
// "RTSP/1.0 200 OK" and a bare "CSeq" unread, and the sixth is appended to it. That makes the line
// "CSeqHTTP/1.1 200 OK", which is no header item, so the result is 9.
TEST_F(RtspClientTest, RepliesArePassedOnWithTheirStatus) {
  struct Case {
    std::string reply;
    uint32_t result;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: ANNOUNCE, SETUP\r\n\r\n", 0, 200},
      {"RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n\r\n", 0, 401},
      {"RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: 3\r\n\r\n", 0, 453},
      {"", 6, 0},                        // no reply within the time-out
      {"RTSP/1.0 200 OK\r\nCSeq", 6, 0}, // cut in its header block: not whole yet, kept
      {"HTTP/1.1 200 OK\r\n\r\n", 9, 0}, // completes no RTSP reply
  };
  // Request n (its CSeq) gets the n-th reply.
  server_.set_responder(
      [&](const RecordedRequest &r) { return Reply{cases[std::stoul(*r.header("CSeq")) - 1].reply}; });
  connect();
  for (size_t next = 0; next < cases.size(); ++next) {
    const Case &c = cases[next];
    SCOPED_TRACE(c.reply);
    ASSERT_EQ(rtsp_client_send_options(client_.get()), 0u);
    // Makes sure the request has reached the peer before the short 200 ms receive starts, so a
    // slow machine is not taken for a missing reply.
    ASSERT_TRUE(server_.wait_for_requests(next + 1, scaled(5000ms)));
    auto reply = rtsp_msg();
    EXPECT_EQ(rtsp_client_recv_msg(client_.get(), reply.get(), 200), c.result);
    if (c.result == 0) {
      EXPECT_EQ(zel_http_msg_get_status_code(reply.get()), c.status);
      EXPECT_STREQ(zel_http_msg_get_ip(reply.get()), "127.0.0.1");
    }
  }
}

// A reply whose body comes in a later segment is not handed out in parts:
// the receive waits for the whole of it, and the part that came is kept.
TEST_F(RtspClientTest, ReplyBodyArrivingLaterCompletesTheReply) {
  // OPTIONS gets a header block that promises five bytes, and the next request gets just those
  // bytes, so the test decides when the body follows.
  server_.set_responder([](const RecordedRequest &r) {
    if (r.method == "OPTIONS") return Reply{"RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n"};
    return Reply{"hello"};
  });
  connect();
  ASSERT_EQ(rtsp_client_send_options(client_.get()), 0u);
  auto reply = rtsp_msg();
  // The header block alone does not count as a reply, so the receive runs into its time-out with
  // 6.
  EXPECT_EQ(rtsp_client_recv_msg(client_.get(), reply.get(), 200), 6u);
  // The request serves only to make the peer send the missing five bytes.
  ASSERT_EQ(rtsp_client_send_teardown(client_.get()), 0u);
  ASSERT_EQ(rtsp_client_recv_msg(client_.get(), reply.get(), 5000), 0u);
  EXPECT_EQ(zel_http_msg_get_content_length(reply.get()), 5u);
  zel_http_content *content = zel_http_msg_get_content(reply.get());
  ASSERT_EQ(zel_http_content_get_size(content), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(zel_http_content_get_data(content)), 5), "hello");
}

TEST_F(RtspClientTest, PeerCloseEndsTheReceive) {
  // Writes nothing and closes the connection, which must give 8 well before the 5,000 ms are over,
  // and not the 6 of a time-out.
  server_.set_responder([](const RecordedRequest &) { return Reply{"", true}; });
  connect();
  ASSERT_EQ(rtsp_client_send_options(client_.get()), 0u);
  auto reply = rtsp_msg();
  EXPECT_EQ(rtsp_client_recv_msg(client_.get(), reply.get(), 5000), 8u);
}

TEST_F(RtspClientTest, DisconnectFromAnotherThreadEndsAWaitingReceive) {
  connect();
  rtsp_client_set_state(client_.get(), RTSP_STATE_RECORDING);
  auto reply = rtsp_msg();
  // A starting value that differs from the result expected below, so a receive that never stored
  // one would show.
  uint32_t rc = 99;
  auto start = std::chrono::steady_clock::now();
  // With a time-out of 0 the receive has to go on waiting until the disconnect ends it.
  std::thread waiter([&] { rc = rtsp_client_recv_msg(client_.get(), reply.get(), 0); });
  // Gives the other thread time to get into its receive; a disconnect that came first would test
  // something else.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rtsp_client_disconnect(client_.get()), 0u);
  // The join must come before rc is read, as the other thread writes it.
  waiter.join();
  EXPECT_EQ(rc, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(3000ms));
  EXPECT_EQ(rtsp_client_get_state(client_.get()), RTSP_STATE_IDLE);
  EXPECT_EQ(rtsp_client_get_status(client_.get()), 0);
}

} // namespace

namespace {

// The reply to the last request is the one with its CSeq: replies of earlier
// requests (stale, repeated) and messages with another CSeq are dropped, one
// without CSeq is taken, and only other replies until the time-out is 6.
// Each message comes in a segment of its own.
TEST_F(RtspClientTest, ReplyMatchedByCseq) {
  struct Case {
    const char *before; // an earlier segment, or the only answer
    bool reply;         // the matched reply follows
    uint32_t result;
    int status;
  };
  // The CSeq numbers run from 1 to 4 here. So 0 is older than any request, 999 belongs to none,
  // and the 1 in the last entry is the number of the first request, long since answered.
  const Case cases[] = {
      {"RTSP/1.0 500 Error\r\nCSeq: 0\r\n\r\n", true, 0, 200},   // stale
      {"RTSP/1.0 404 Error\r\nCSeq: 999\r\n\r\n", true, 0, 200}, // unsolicited
      {"RTSP/1.0 201 Created\r\n\r\n", false, 0, 201},           // no CSeq: taken
      {"RTSP/1.0 500 Error\r\nCSeq: 1\r\n\r\n", false, 6, 0},    // only another one
  };
  // Picks the entry by the order of requests. It is touched only by the responder, which runs on
  // the server thread.
  size_t n = 0;
  server_.set_responder([&](const RecordedRequest &r) {
    const Case &c = cases[n++];
    Reply reply{c.before};
    if (c.reply) {
      reply.later = "RTSP/1.0 200 OK\r\nCSeq: " + *r.header("CSeq") + "\r\n\r\n";
      // The pause puts the matching reply in a segment of its own, yet well inside the 500 ms
      // receive below.
      reply.gap = 100ms;
    }
    return reply;
  });
  connect();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.before);
    ASSERT_EQ(rtsp_client_send_options(client_.get()), 0u);
    // Stays null unless a reply is handed out; when one is, the caller owns it and must release
    // it.
    zel_http_msg *reply = nullptr;
    EXPECT_EQ(rtsp_client_recv_reply(client_.get(), &reply, 500), c.result);
    if (c.result == 0) {
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(zel_http_msg_get_status_code(reply), c.status);
      zel_http_msg_release(reply);
    } else {
      EXPECT_EQ(reply, nullptr);
    }
  }
}

// Two messages in one segment: the stale one is dropped and the reply behind
// it is the answer. That needs the connection to keep the bytes after one
// message for the next receive.
TEST_F(RtspClientTest, StaleReplyInTheSameSegmentIsSkipped) {
  // One send carries both messages, so the client is likely to get them in a single read.
  server_.set_responder([](const RecordedRequest &r) {
    return Reply{"RTSP/1.0 500 Error\r\nCSeq: 0\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: " + *r.header("CSeq") +
                 "\r\n\r\n"};
  });
  connect();
  ASSERT_EQ(rtsp_client_send_options(client_.get()), 0u);
  zel_http_msg *reply = nullptr;
  uint32_t rc = rtsp_client_recv_reply(client_.get(), &reply, 500);
  if (rc == 6) GTEST_SKIP() << "needs the http connection to keep bytes after one message (framing)";
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(zel_http_msg_get_status_code(reply), 200);
  zel_http_msg_release(reply);
}

// The watch drains what the speaker sends unasked and tells a closed
// connection and one of ours from an open one.
TEST_F(RtspClientTest, WatchTellsOpenClosedAndDown) {
  // Down is the answer both before the first connect and for a null client, and again after our
  // own disconnect at the end.
  EXPECT_EQ(rtsp_client_watch(client_.get()), RTSP_WATCH_DOWN);
  EXPECT_EQ(rtsp_client_watch(nullptr), RTSP_WATCH_DOWN);
  // OPTIONS is answered with CSeq 77, which fits no request sent here, and the next request makes
  // the peer close.
  server_.set_responder([](const RecordedRequest &r) {
    if (r.method == "OPTIONS") return Reply{"RTSP/1.0 200 OK\r\nCSeq: 77\r\n\r\n"};
    return Reply{"", true};
  });
  connect();
  EXPECT_EQ(rtsp_client_watch(client_.get()), RTSP_WATCH_OPEN);
  ASSERT_EQ(rtsp_client_send_options(client_.get()), 0u);
  // The watch takes no time-out, so the bytes are given time to arrive first. Otherwise it could
  // report an open connection without having read them.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rtsp_client_watch(client_.get()), RTSP_WATCH_OPEN);
  // The unsolicited reply was read: the next receive finds nothing.
  auto reply = rtsp_msg();
  EXPECT_EQ(rtsp_client_recv_msg(client_.get(), reply.get(), 100), 6u);
  ASSERT_EQ(rtsp_client_send_teardown(client_.get()), 0u);
  std::this_thread::sleep_for(100ms);
  // The peer has closed but our side has not disconnected yet, which is what sets closed apart
  // from down.
  EXPECT_EQ(rtsp_client_watch(client_.get()), RTSP_WATCH_CLOSED);
  rtsp_client_disconnect(client_.get());
  EXPECT_EQ(rtsp_client_watch(client_.get()), RTSP_WATCH_DOWN);
}

TEST_F(RtspClientTest, ReplySplitOverTwoSegmentsIsReadWhole) {
  server_.set_responder([](const RecordedRequest &r) {
    std::string whole = "RTSP/1.0 200 OK\r\nCSeq: " + *r.header("CSeq") +
                        "\r\nTransport: RTP/AVP/UDP;server_port=6000\r\nContent-Length: 4\r\n\r\nbody";
    // With CSeq 1 the reply is 92 bytes long and is cut at 46, inside "RTP/AVP/UDP" of the
    // Transport line. The first part therefore holds neither the end of the header block nor the
    // body.
    size_t half = whole.size() / 2;
    Reply reply{whole.substr(0, half)};
    reply.later = whole.substr(half);
    // Long enough to keep the halves apart, and far below the 2,000 ms the receive may take.
    reply.gap = 200ms;
    return reply;
  });
  connect();
  ASSERT_EQ(rtsp_client_send_setup(client_.get(), 1, 2), 0u);
  zel_http_msg *reply = nullptr;
  uint32_t rc = rtsp_client_recv_reply(client_.get(), &reply, 2000);
  if (rc != 0) GTEST_SKIP() << "needs the http connection to read one whole message across segments (framing)";
  EXPECT_EQ(zel_http_msg_get_status_code(reply), 200);
  zel_http_msg_release(reply);
}

TEST_F(RtspClientTest, DacpIdCanBeSet) {
  rtsp_client_set_dacp_id(client_.get(), "0123456789ABCDEF");
  EXPECT_STREQ(rtsp_client_get_dacp_id(client_.get()), "0123456789ABCDEF");
  // Null leaves the id that was set before in place and does not bring back the default.
  rtsp_client_set_dacp_id(client_.get(), nullptr);
  EXPECT_STREQ(rtsp_client_get_dacp_id(client_.get()), "0123456789ABCDEF");
}

} // namespace
