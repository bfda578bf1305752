// Message framing: keeps received bytes until the header block and the
// declared body of the first message are there, parses exactly those bytes
// and keeps what follows for the next message.
#include "http/http_frame.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "http/http_parser.h"
#include "runtime/memory.h"

namespace zel {

namespace {

// A buffer that served a large message is given back once it is empty.
constexpr size_t kKeptCapacity = 64u * 1024u;

} // namespace

MessageFramer::~MessageFramer() {
  zel_free(data_);
}

size_t MessageFramer::capacity_wanted() const noexcept {
  if (header_length_ != 0) return header_length_ + body_length_;
  return limits_.max_header_bytes;
}

std::span<uint8_t> MessageFramer::room(uint32_t want) noexcept {
  const size_t target = std::min(size_ + want, std::max(capacity_wanted(), size_));
  if (target <= size_) return {};
  if (target > capacity_) {
    // Grow by at least half again, so a message read in small pieces costs
    // few copies, but never past what the message may need.
    size_t grown = std::min(std::max(target, capacity_ + capacity_ / 2), std::max(capacity_wanted(), target));
    auto *bigger = static_cast<uint8_t *>(zel_realloc(data_, static_cast<uint32_t>(grown)));
    if (!bigger) return {};
    data_ = bigger;
    capacity_ = grown;
  }
  return {data_ + size_, target - size_};
}

void MessageFramer::commit(size_t count) noexcept {
  size_ += std::min(count, capacity_ - size_);
}

size_t MessageFramer::skip_empty_lines() const noexcept {
  size_t n = 0;
  while (n < size_ && (data_[n] == '\r' || data_[n] == '\n'))
    ++n;
  return n;
}

MessageFramer::Take MessageFramer::take(zel_http_msg *msg) noexcept {
  if (header_length_ == 0) {
    // Stray line ends between messages are not part of either; a peer that
    // sends nothing else fills no buffer with them.
    if (size_t n = skip_empty_lines()) consume(n);
    std::string_view bytes(reinterpret_cast<const char *>(data_),
                           std::min<size_t>(size_, limits_.max_header_bytes));
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (size_ < limits_.max_header_bytes) return Take::incomplete;
      clear();
      return Take::malformed;
    }
    // The header block alone tells whether the message can be read at all
    // and how long its body is.
    header_length_ = end + 4;
    if (zel_http_msg_load(msg, data_, static_cast<uint32_t>(header_length_)) != ZEL_HTTP_LOAD_OK ||
        zel_http_msg_get_content_length(msg) > limits_.max_body_bytes) {
      clear();
      return Take::malformed;
    }
    body_length_ = zel_http_msg_get_content_length(msg);
  }
  const size_t length = header_length_ + body_length_;
  if (size_ < length) return Take::incomplete;
  const bool no_body = body_length_ == 0;
  uint32_t r = zel_http_msg_load(msg, data_, static_cast<uint32_t>(length));
  consume(length);
  if (r == ZEL_HTTP_LOAD_OK) {
    // The parser leaves the content of a message without body as it was: a
    // message object used for one receive after another must not show the
    // body of an earlier one.
    if (no_body) zel_http_content_set_data(zel_http_msg_get_content(msg), nullptr, 0);
    return Take::whole;
  }
  clear();
  return Take::malformed;
}

void MessageFramer::consume(size_t count) noexcept {
  count = std::min(count, size_);
  if (count < size_) std::memmove(data_, data_ + count, size_ - count);
  size_ -= count;
  header_length_ = 0;
  body_length_ = 0;
  if (size_ == 0 && capacity_ > kKeptCapacity) clear();
}

void MessageFramer::clear() noexcept {
  zel_free(data_);
  data_ = nullptr;
  size_ = capacity_ = header_length_ = body_length_ = 0;
}

} // namespace zel
