// A speaker of our own for the client tests: a loopback RTSP server that
// records every request and answers it as scripted, plus the three UDP
// sockets (audio, control, timing) a speaker announces in its SETUP reply,
// each recording every datagram it receives. With the test's private key it
// unwraps the session key from the ANNOUNCE description and decrypts audio.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
  std::vector<std::pair<std::string, std::string>> headers; // in order
  std::string body;
  std::string header(const std::string &name) const;
  bool has_header(const std::string &name) const;
};

struct Datagram {
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
  uint16_t from_port = 0;
};

class FakeSpeaker {
public:
  FakeSpeaker();
  ~FakeSpeaker();
  FakeSpeaker(const FakeSpeaker &) = delete;
  FakeSpeaker &operator=(const FakeSpeaker &) = delete;

  uint16_t rtsp_port() const { return rtsp_port_; }
  uint16_t server_port() const { return udp_port_[0]; }
  uint16_t control_port() const { return udp_port_[1]; }
  uint16_t timing_port() const { return udp_port_[2]; }

  // Scripting, per method: the status code (default 200), extra header
  // lines ("Name: value\r\n"...), or no reply at all.
  void set_status(const std::string &method, int status);
  void set_extra_headers(const std::string &method, const std::string &lines);
  void set_silent(const std::string &method, bool silent = true);
  // The SETUP reply's Transport value; by default it names our three ports.
  void set_transport(const std::string &value);
  // The SETUP reply carries no Transport header at all.
  void omit_transport();
  // Closes the current RTSP connection from the speaker's side (with a
  // reset when `reset`).
  void drop_connection(bool reset = false);
  // Raw bytes sent just before the reply to `method` (a stale reply, say),
  // 50 ms ahead of it.
  void set_before_reply(const std::string &method, const std::string &raw);
  // Sends the reply to `method` in two segments, the second `gap` later.
  void set_split_reply(const std::string &method, std::chrono::milliseconds gap);
  // Replaces the scripted reply where `override` returns one (the whole
  // reply text); nullopt keeps the scripted reply. Runs on the speaker's
  // thread, without its lock.
  using ReplyOverride = std::function<std::optional<std::string>(const RecordedRequest &)>;
  void set_reply_override(ReplyOverride override);

  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> methods() const;
  // Waits until `count` requests of `method` have arrived.
  bool wait_for(const std::string &method, size_t count, std::chrono::milliseconds timeout) const;

  // Long runs (benchmarks) keep no audio datagrams, only their count and,
  // unless turned off too, their arrival times.
  void set_keep_audio(bool keep_bytes, bool keep_times);
  size_t audio_count() const;
  std::vector<std::chrono::steady_clock::time_point> audio_times() const;

  std::vector<Datagram> audio() const { return datagrams(0); }
  std::vector<Datagram> control() const { return datagrams(1); }
  std::vector<Datagram> timing() const { return datagrams(2); }
  void clear_datagrams();
  bool wait_for_audio(size_t count, std::chrono::milliseconds timeout) const;
  // Sends `bytes` from our control socket to `port` on loopback (a resend
  // request to the sender).
  void send_from_control(uint16_t port, const std::vector<uint8_t> &bytes);

  // Unwraps the AES key of the last ANNOUNCE with `private_key_pem`.
  std::optional<std::array<uint8_t, 16>> session_key(const std::string &private_key_pem) const;
  std::optional<std::array<uint8_t, 16>> session_iv() const;
  // The payload of an audio packet, decrypted when a key is given (whole
  // 16-byte blocks are decrypted, as the sender encrypts them).
  static std::vector<uint8_t> payload(const Datagram &packet, const std::array<uint8_t, 16> *key = nullptr,
                                      const std::array<uint8_t, 16> *iv = nullptr);

private:
  void serve();
  void serve_connection(int fd);
  std::string reply_for(const RecordedRequest &r);
  void receive_udp();
  std::vector<Datagram> datagrams(int which) const;
  std::string sdp_attribute(const std::string &name) const;

  int listen_fd_ = -1;
  int udp_fd_[3] = {-1, -1, -1};
  uint16_t rtsp_port_ = 0;
  uint16_t udp_port_[3] = {};
  int stop_pipe_[2] = {-1, -1};
  std::thread rtsp_thread_, udp_thread_;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<Datagram> udp_[3];
  std::map<std::string, int> status_;
  std::map<std::string, std::string> extra_;
  std::map<std::string, bool> silent_;
  std::string transport_;
  bool omit_transport_ = false;
  ReplyOverride override_;
  bool drop_ = false;
  bool reset_ = false;
  std::map<std::string, std::string> before_;
  std::map<std::string, std::chrono::milliseconds> split_;
  bool keep_audio_bytes_ = true;
  bool keep_audio_times_ = false;
  size_t audio_count_ = 0;
  std::vector<std::chrono::steady_clock::time_point> audio_times_;
};

} // namespace zel::test
