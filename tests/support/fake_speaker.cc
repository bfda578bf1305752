// A scripted loopback speaker that records what the client sends.
#include "tests/support/fake_speaker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace zel::test {
namespace {

// Plays an RTSP server and three UDP receivers on loopback ports for a client under test. One
// thread accepts a connection, cuts requests out of the byte stream, builds each reply from the
// script and records the request; a second thread collects datagrams from the audio, control and
// timing sockets. The mutex m_ guards the script and the recordings, and the condition variable
// wakes tests that wait for either kind of arrival. Both threads sleep in poll beside the stop
// pipe, through which the destructor ends them. Further helpers read the recorded ANNOUNCE body
// and packets to recover the session key, IV and audio.
uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

int bind_loopback(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one and bound_port reads it back.
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  return fd;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r'))
    s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ')
    ++i;
  return s.substr(i);
}

// Parses one request from the front of `buf` when it is complete.
std::optional<RecordedRequest> take_request(std::string &buf) {
  // An incomplete request leaves `buf` untouched, so the caller can append more bytes and try
  // again from the start.
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  RecordedRequest r;
  std::istringstream lines(buf.substr(0, end));
  std::string line;
  std::getline(lines, line);
  std::istringstream start(line);
  start >> r.method >> r.uri;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // getline splits on '\n' alone and leaves the '\r' on the value; trim takes it off.
    r.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  size_t length = r.has_header("Content-Length") ? std::stoul(r.header("Content-Length")) : 0;
  if (buf.size() < end + 4 + length) return std::nullopt;
  r.body = buf.substr(end + 4, length);
  buf.erase(0, end + 4 + length);
  return r;
}

std::vector<uint8_t> base64_decode(const std::string &text) {
  std::string padded = text;
  while (padded.size() % 4)
    padded += '=';
  // EVP_DecodeBlock needs whole groups of four and counts padding as decoded zero bytes, so these
  // come off afterwards. For 16 bytes sent as 22 characters: padded to 24, n is 18, pad is 2, and
  // 16 remain.
  std::vector<uint8_t> out(padded.size() * 3 / 4 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(padded.data()),
                          static_cast<int>(padded.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (size_t i = padded.size(); i > 0 && padded[i - 1] == '='; --i)
    ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

} // namespace

// Names match without regard to case and the first match wins. An absent header and an empty one
// both give "", which has_header tells apart.
std::string RecordedRequest::header(const std::string &name) const {
  for (const auto &[k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

bool RecordedRequest::has_header(const std::string &name) const {
  for (const auto &h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

FakeSpeaker::FakeSpeaker() {
  // Without the pipe the threads could not be stopped, so nothing else is opened; the descriptors
  // stay -1 and the ports 0, which the destructor allows for.
  if (pipe(stop_pipe_) != 0) return;
  listen_fd_ = bind_loopback(SOCK_STREAM);
  listen(listen_fd_, 4);
  rtsp_port_ = bound_port(listen_fd_);
  for (int i = 0; i < 3; ++i) {
    udp_fd_[i] = bind_loopback(SOCK_DGRAM);
    udp_port_[i] = bound_port(udp_fd_[i]);
  }
  // The threads start last because they use the descriptors and ports set above without a lock.
  rtsp_thread_ = std::thread([this] { serve(); });
  udp_thread_ = std::thread([this] { receive_udp(); });
}

FakeSpeaker::~FakeSpeaker() {
  if (stop_pipe_[1] >= 0) {
    // Neither thread reads this byte, so the pipe stays readable and the one write wakes both.
    char c = 's';
    (void)!write(stop_pipe_[1], &c, 1);
  }
  if (rtsp_thread_.joinable()) rtsp_thread_.join();
  if (udp_thread_.joinable()) udp_thread_.join();
  // Closed only after the joins, so that no thread polls a closed or reused descriptor.
  for (int fd : {listen_fd_, udp_fd_[0], udp_fd_[1], udp_fd_[2], stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) close(fd);
}

void FakeSpeaker::set_status(const std::string &method, int status) {
  std::lock_guard l(m_);
  status_[method] = status;
}

void FakeSpeaker::set_extra_headers(const std::string &method, const std::string &lines) {
  std::lock_guard l(m_);
  extra_[method] = lines;
}

void FakeSpeaker::set_silent(const std::string &method, bool silent) {
  std::lock_guard l(m_);
  silent_[method] = silent;
}

void FakeSpeaker::set_transport(const std::string &value) {
  std::lock_guard l(m_);
  transport_ = value;
}

void FakeSpeaker::drop_connection(bool reset) {
  std::lock_guard l(m_);
  // A one-shot flag that the connection loop picks up and clears. With no connection open it stays
  // set and ends the next one accepted.
  drop_ = true;
  reset_ = reset;
}

void FakeSpeaker::omit_transport() {
  std::lock_guard l(m_);
  omit_transport_ = true;
}

void FakeSpeaker::set_before_reply(const std::string &method, const std::string &raw) {
  std::lock_guard l(m_);
  before_[method] = raw;
}

void FakeSpeaker::set_split_reply(const std::string &method, std::chrono::milliseconds gap) {
  std::lock_guard l(m_);
  split_[method] = gap;
}

std::vector<RecordedRequest> FakeSpeaker::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

std::vector<std::string> FakeSpeaker::methods() const {
  std::vector<std::string> out;
  // requests() takes m_ itself and returns a copy, so the lock must not be held here.
  for (const auto &r : requests())
    out.push_back(r.method);
  return out;
}

bool FakeSpeaker::wait_for(const std::string &method, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock l(m_);
  // Counts from the first request recorded, so earlier arrivals satisfy the wait too; a test
  // expecting a second SETUP passes 2, not 1.
  return cv_.wait_for(l, timeout, [&] {
    size_t n = 0;
    for (const auto &r : requests_)
      n += r.method == method;
    return n >= count;
  });
}

bool FakeSpeaker::wait_for_audio(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock l(m_);
  // Looks at the stored datagrams, not audio_count_, so clear_datagrams starts this count again.
  return cv_.wait_for(l, timeout, [&] { return udp_[0].size() >= count; });
}

std::vector<Datagram> FakeSpeaker::datagrams(int which) const {
  std::lock_guard l(m_);
  return udp_[which];
}

void FakeSpeaker::set_keep_audio(bool keep_bytes, bool keep_times) {
  std::lock_guard l(m_);
  keep_audio_bytes_ = keep_bytes;
  keep_audio_times_ = keep_times;
}

size_t FakeSpeaker::audio_count() const {
  std::lock_guard l(m_);
  return audio_count_;
}

std::vector<std::chrono::steady_clock::time_point> FakeSpeaker::audio_times() const {
  std::lock_guard l(m_);
  return audio_times_;
}

void FakeSpeaker::clear_datagrams() {
  std::lock_guard l(m_);
  // audio_count_ and audio_times_ are left as they are.
  for (auto &d : udp_)
    d.clear();
}

void FakeSpeaker::send_from_control(uint16_t port, const std::vector<uint8_t> &bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Sent from the control socket so that the client sees control_port() as the source port.
  sendto(udp_fd_[1], bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

void FakeSpeaker::set_reply_override(ReplyOverride override) {
  std::lock_guard l(m_);
  override_ = std::move(override);
}

std::string FakeSpeaker::reply_for(const RecordedRequest &r) {
  ReplyOverride override;
  {
    std::lock_guard l(m_);
    // Copied out so that the callback runs unlocked: it may call requests() or a setter, which
    // would deadlock on m_ otherwise.
    override = override_;
  }
  if (override) {
    if (std::optional<std::string> reply = override(r)) return *reply;
  }
  std::lock_guard l(m_);
  // An empty reply means "send nothing" to serve_connection.
  if (silent_[r.method]) return {};
  int status = status_.count(r.method) ? status_[r.method] : 200;
  std::string out = "RTSP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\n";
  out += "CSeq: " + r.header("CSeq") + "\r\n";
  if (r.method == "SETUP") {
    std::string t = transport_.empty()
                        ? "RTP/AVP/UDP;unicast;mode=record;server_port=" + std::to_string(udp_port_[0]) +
                              ";control_port=" + std::to_string(udp_port_[1]) +
                              ";timing_port=" + std::to_string(udp_port_[2])
                        : transport_;
    if (!omit_transport_) out += "Transport: " + t + "\r\n";
    out += "Session: 1\r\n";
  }
  // Each extra line must bring its own "\r\n", since only the blank line that ends the headers is
  // added below.
  if (extra_.count(r.method)) out += extra_[r.method];
  return out + "\r\n";
}

void FakeSpeaker::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Connections are served one at a time; another client waits in the listen backlog until this
    // one ends.
    serve_connection(fd);
    close(fd);
  }
}

void FakeSpeaker::serve_connection(int fd) {
  std::string buf;
  for (;;) {
    {
      std::lock_guard l(m_);
      if (drop_) {
        drop_ = false;
        if (reset_) {
          // Lingering for zero seconds makes the close() in serve() send a reset instead of an
          // orderly end.
          linger hard{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
          shutdown(fd, SHUT_RDWR);
        }
        return;
      }
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // The 20 ms limit lets the loop notice drop_ even while the client sends nothing.
    if (poll(p, 2, 20) < 0) continue;
    if (p[1].revents) return;
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    // One read may hold several requests, or only part of one; the remainder stays in `buf` for
    // the next read.
    while (auto r = take_request(buf)) {
      // The reply is built, and the other scripts read below, before a waiting test can see the
      // request. A script changed after wait_for returns therefore applies to the next request,
      // not this one.
      std::string reply = reply_for(*r);
      std::string before;
      std::optional<std::chrono::milliseconds> gap;
      {
        std::lock_guard l(m_);
        requests_.push_back(*r);
        if (before_.count(r->method)) before = before_[r->method];
        if (split_.count(r->method)) gap = split_[r->method];
      }
      cv_.notify_all();
      if (!before.empty()) {
        // In a segment of its own, read before the reply comes.
        send(fd, before.data(), before.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (reply.empty()) continue;
      // A reply of 41 bytes goes out as 20 and then 21.
      size_t first = gap ? reply.size() / 2 : reply.size();
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
      // the test process.
      send(fd, reply.data(), first, MSG_NOSIGNAL);
      if (gap) {
        std::this_thread::sleep_for(*gap);
        send(fd, reply.data() + first, reply.size() - first, MSG_NOSIGNAL);
      }
    }
  }
}

void FakeSpeaker::receive_udp() {
  for (;;) {
    pollfd p[4] = {{udp_fd_[0], POLLIN, 0},
                   {udp_fd_[1], POLLIN, 0},
                   {udp_fd_[2], POLLIN, 0},
                   {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 4, -1) < 0) continue;
    if (p[3].revents) return;
    for (int i = 0; i < 3; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      // A longer datagram is cut to this size.
      uint8_t bytes[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp_fd_[i], bytes, sizeof bytes, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 0) continue;
      // Taken before the lock, so that waiting for m_ does not count as arrival time.
      auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard l(m_);
        if (i == 0) {
          ++audio_count_;
          if (keep_audio_times_) audio_times_.push_back(now);
        }
        // Control and timing datagrams are stored whatever set_keep_audio says; audio is at least
        // counted above.
        if (i != 0 || keep_audio_bytes_) udp_[i].push_back({{bytes, bytes + n}, now, ntohs(from.sin_port)});
      }
      cv_.notify_all();
    }
  }
}

std::string FakeSpeaker::sdp_attribute(const std::string &name) const {
  std::string sdp;
  // Later matches overwrite earlier ones, leaving the body of the last ANNOUNCE.
  for (const auto &r : requests())
    if (r.method == "ANNOUNCE") sdp = r.body;
  size_t at = sdp.find("a=" + name + ":");
  if (at == std::string::npos) return {};
  // Skips "a=", the name and ":"; for "aesiv" that is 5 + 3 = 8 characters.
  at += name.size() + 3;
  // On a last line without "\r\n" the length comes out huge and substr stops at the end of the
  // text.
  return sdp.substr(at, sdp.find("\r\n", at) - at);
}

std::optional<std::array<uint8_t, 16>> FakeSpeaker::session_key(const std::string &private_key_pem) const {
  std::vector<uint8_t> wrapped = base64_decode(sdp_attribute("rsaaeskey"));
  if (wrapped.empty()) return std::nullopt;
  BIO *bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!pkey) return std::nullopt;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  std::array<uint8_t, 256> out{};
  // Holds the buffer's capacity going in and the plaintext length coming out. 256 bytes fit the
  // modulus of a 2048-bit key.
  size_t out_len = out.size();
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
            EVP_PKEY_decrypt(ctx, out.data(), &out_len, wrapped.data(), wrapped.size()) > 0 && out_len == 16;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) return std::nullopt;
  std::array<uint8_t, 16> key{};
  std::memcpy(key.data(), out.data(), 16);
  return key;
}

std::optional<std::array<uint8_t, 16>> FakeSpeaker::session_iv() const {
  std::vector<uint8_t> iv = base64_decode(sdp_attribute("aesiv"));
  if (iv.size() != 16) return std::nullopt;
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), iv.data(), 16);
  return out;
}

std::vector<uint8_t> FakeSpeaker::payload(const Datagram &packet, const std::array<uint8_t, 16> *key,
                                          const std::array<uint8_t, 16> *iv) {
  if (packet.bytes.size() < 12) return {};
  std::vector<uint8_t> body(packet.bytes.begin() + 12, packet.bytes.end());
  if (!key || !iv) return body;
  // Only whole blocks are decrypted: of a 100-byte body the first 96 bytes are, and the last 4
  // stay as received.
  size_t whole = body.size() / 16 * 16;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // Each packet starts afresh from the same IV, so it decrypts without the ones before it.
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key->data(), iv->data());
  // With padding on, the update would hold back the last block for a final call, which is not made
  // here.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, body.data(), &n, body.data(), static_cast<int>(whole));
  EVP_CIPHER_CTX_free(ctx);
  return body;
}

} // namespace zel::test
