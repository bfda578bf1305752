// Framing of received HTTP/RTSP messages: bytes arrive in whatever pieces the
// network makes of them, and the framer keeps them until one whole message
// (its header block and the body its Content-Length declares) is there, then
// hands exactly that message to the parser and keeps the rest for the next
// one. No sockets: the connections read into the framer and take messages
// out of it, and the fuzzer feeds it bytes directly.
#pragma once

#include <cstdint>
#include <span>

#include "http/http_msg.h"

namespace zel {

// Bounds on one message, so that a peer can never make a connection hold
// more than max_header_bytes + max_body_bytes.
struct FrameLimits {
  uint32_t max_header_bytes; // start line and header block, blank line included
  uint32_t max_body_bytes;   // declared Content-Length, at most ZEL_HTTP_MAX_CONTENT_LENGTH
};

// What the RTSP session reads from the speaker: replies with bodies of any
// size the parser accepts.
inline constexpr FrameLimits kDefaultFrameLimits{64u * 1024u, ZEL_HTTP_MAX_CONTENT_LENGTH};

class MessageFramer {
public:
  enum class Take {
    whole,      // one message was loaded into the caller's message
    incomplete, // more bytes are needed; everything received is kept
    malformed,  // the bytes cannot become a message within the limits: every buffered byte is dropped
  };

  explicit MessageFramer(FrameLimits limits = kDefaultFrameLimits) noexcept : limits_(limits) {}
  ~MessageFramer();
  MessageFramer(const MessageFramer &) = delete;
  MessageFramer &operator=(const MessageFramer &) = delete;

  void set_limits(FrameLimits limits) noexcept { limits_ = limits; }
  FrameLimits limits() const noexcept { return limits_; }

  // Space for up to `want` more bytes at the end of the buffer, never past
  // what one message may need; empty when out of memory or when the buffer
  // already holds that much. Bytes written there count once committed.
  std::span<uint8_t> room(uint32_t want) noexcept;
  void commit(size_t count) noexcept;

  // Takes the first whole message out of the buffer and loads it into `msg`
  // (whose protocol identifier is the one expected). Empty lines before a
  // message are skipped. A message whose header block does not parse, runs
  // past max_header_bytes or declares a body past max_body_bytes is
  // malformed.
  Take take(zel_http_msg *msg) noexcept;

  // Bytes received and not yet taken.
  std::span<const uint8_t> pending() const noexcept { return {data_, size_}; }
  // Drops the first `count` pending bytes.
  void consume(size_t count) noexcept;
  // Drops every pending byte and frees the buffer.
  void clear() noexcept;

private:
  size_t skip_empty_lines() const noexcept;
  size_t capacity_wanted() const noexcept;

  FrameLimits limits_;
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  // Once the header block of the first message is known: its length (from
  // the first byte of the message) and the body length it declares.
  size_t header_length_ = 0;
  size_t body_length_ = 0;
};

} // namespace zel
