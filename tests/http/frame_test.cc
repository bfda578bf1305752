// The framer that cuts received bytes into whole messages: messages split
// anywhere, pipelined ones, stray line ends between them, the limits that
// bound what a peer can make a connection hold, and a message object reused
// from one message to the next.
#include "http/http_frame.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_parser.h"
#include "runtime/ref.h"

namespace {

using zel::MessageFramer;
using Take = MessageFramer::Take;
using MsgRef = zel::Ref<zel_http_msg>;

// Feeds `bytes` in pieces of `piece` bytes and records every take that is
// not "incomplete": the request URI (or status code) and body of each whole
// message, "malformed" for a refusal.
std::vector<std::string> frame(const std::string &bytes, size_t piece,
                               zel::FrameLimits limits = zel::kDefaultFrameLimits) {
  MessageFramer framer(limits);
  auto msg = MsgRef::adopt(zel_http_msg_new());
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size();) {
    std::span<uint8_t> room = framer.room(static_cast<uint32_t>(piece));
    if (room.empty()) {
      out.push_back("no room");
      break;
    }
    size_t n = std::min(room.size(), bytes.size() - at);
    std::memcpy(room.data(), bytes.data() + at, n);
    framer.commit(n);
    at += n;
    for (Take t; (t = framer.take(msg.get())) != Take::incomplete;) {
      if (t == Take::malformed) {
        out.push_back("malformed");
        continue;
      }
      zel_http_content *c = zel_http_msg_get_content(msg.get());
      std::string body(reinterpret_cast<const char *>(zel_http_content_get_data(c)),
                       zel_http_content_get_size(c));
      std::string what = zel_http_msg_get_type(msg.get()) == HTTP_REQUEST
                             ? zel_http_msg_get_request_uri(msg.get())
                             : std::to_string(zel_http_msg_get_status_code(msg.get()));
      out.push_back(what + "|" + body);
    }
  }
  return out;
}

const std::string kA = "GET /a HTTP/1.1\r\nX: 1\r\n\r\n";
const std::string kB = "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
const std::string kC = "GET /c HTTP/1.1\r\n\r\n";

TEST(Framer, WholeMessagesComeOutHoweverTheBytesAreCut) {
  // Every piece size from one byte to all at once gives the same messages;
  // a body-less message after one with a body has an empty body.
  const std::string stream = "\r\n" + kA + kB + "\r\n" + kC;
  const std::vector<std::string> want = {"/a|", "/b|hello", "/c|"};
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{40}, stream.size()})
    EXPECT_EQ(frame(stream, piece), want) << piece;
}

TEST(Framer, BytesThatCannotBecomeAMessageAreRefused) {
  struct Case {
    std::string bytes;
    zel::FrameLimits limits;
    std::vector<std::string> want;
  };
  const zel::FrameLimits small{64, 8};
  const Case cases[] = {
      // A bad header line.
      {"GET /a HTTP/1.1\r\nBad header\r\n\r\n", zel::kDefaultFrameLimits, {"malformed"}},
      // A header block that never ends within the bound.
      {"GET /a HTTP/1.1\r\nX: " + std::string(100, 'x'), small, {"malformed"}},
      // A declared body past the bound, a negative one, one past the parser's.
      {"GET /a HTTP/1.1\r\nContent-Length: 9\r\n\r\n", small, {"malformed"}},
      {"GET /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", small, {"malformed"}},
      {"GET /a HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", zel::kDefaultFrameLimits, {"malformed"}},
      // Within the bounds exactly.
      {"GET /a HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678", small, {"/a|12345678"}},
      // A message that has not fully come is kept, not refused.
      {kB.substr(0, kB.size() - 1), zel::kDefaultFrameLimits, {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(frame(c.bytes, 3, c.limits), c.want) << c.bytes.substr(0, 60);
}

TEST(Framer, RoomNeverGoesPastOneMessage) {
  MessageFramer framer({64, 8});
  std::span<uint8_t> room = framer.room(1000);
  EXPECT_EQ(room.size(), 64u); // the header bound while no header block is known
  std::string head = "GET /a HTTP/1.1\r\nContent-Length: 8\r\n\r\n";
  std::memcpy(room.data(), head.data(), head.size());
  framer.commit(head.size());
  auto msg = MsgRef::adopt(zel_http_msg_new());
  EXPECT_EQ(framer.take(msg.get()), Take::incomplete);
  EXPECT_EQ(framer.room(1000).size(), 8u); // just the declared body
  EXPECT_EQ(framer.pending().size(), head.size());
}

} // namespace
