// Packet record and builder: header bytes, PCM byte order, AES without
// chaining between packets, zero padding of ALAC frames, counter wrap.
#include "rtp/rtp_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "rtp/rtp_server.h"
#include "runtime/memory.h"
#include "runtime/speaker.h"

namespace {

// Byte i holds i + 1 modulo 256, so bytes 0, 1, 2 are 1, 2, 3 and byte 255 wraps to 0.
// Neighbouring bytes always differ, which makes a missing or doubled byte swap show up at every
// sample. The default 1408 bytes are the input of one packet.
std::vector<uint8_t> counting_pcm(size_t n = 1408) {
  std::vector<uint8_t> pcm(n);
  for (size_t i = 0; i < n; ++i)
    pcm[i] = uint8_t(i + 1);
  return pcm;
}

// Copies everything after the 12-byte header, so the result stays valid after the packet is
// released. The packet must be at least 12 bytes long; exactly 12 gives an empty vector.
std::vector<uint8_t> payload_of(const rtp_data_packet *p) {
  const uint8_t *d = rtp_data_packet_get_data(p);
  return {d + 12, d + rtp_data_packet_get_size(p)};
}

// Decrypts with the sender's key and IV, as a receiver does.
std::vector<uint8_t> decrypt(const rtp_server *server, const std::vector<uint8_t> &in) {
  // The input must be a whole number of 16-byte blocks. Each call starts again from the sender's
  // IV, so a packet decrypts here only if its own encryption started from that IV too.
  std::vector<uint8_t> out(in.size());
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, rtp_server_get_aes_key(server),
                     rtp_server_get_aes_iv(server));
  // With padding on, OpenSSL would hold back the last block and expect padding bytes in it. With
  // it off, the single update call yields every whole block and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Takes over one reference and gives it back at scope end, also when an ASSERT leaves the test
// early. Copying is deleted because two owners would release the same reference twice.
struct Owned {
  rtp_data_packet *p;
  explicit Owned(rtp_data_packet *packet) : p(packet) {}
  ~Owned() { rtp_data_packet_release(p); }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
};

TEST(RtpDataPacket, HeaderFieldsAndAccessors) {
  const uint8_t payload[] = {0xAA, 0xBB};
  // The type is passed with its top bit set on purpose: 0xE0 & 0x7F is 0x60, and marker 1 then
  // puts 0x80 back, giving 0xE0 as the second byte.
  Owned pk(rtp_data_packet_new(0xE0, 1, 0x1234, 0x89ABCDEF, 0xDEADBEEF, 2, payload));
  ASSERT_NE(pk.p, nullptr);
  const uint8_t expect[] = {0x80, 0xE0, 0x12, 0x34, 0x89, 0xAB, 0xCD,
                            0xEF, 0xDE, 0xAD, 0xBE, 0xEF, 0xAA, 0xBB};
  ASSERT_EQ(rtp_data_packet_get_size(pk.p), sizeof expect);
  EXPECT_EQ(0, std::memcmp(rtp_data_packet_get_data(pk.p), expect, sizeof expect));
  EXPECT_EQ(rtp_data_packet_get_payload_type(pk.p), 0x60); // type masked to 7 bits
  EXPECT_EQ(rtp_data_packet_get_marker(pk.p), 1);
  EXPECT_EQ(rtp_data_packet_get_sequence_number(pk.p), 0x1234);
  EXPECT_EQ(rtp_data_packet_get_timestamp(pk.p), 0x89ABCDEFu);
  EXPECT_EQ(rtp_data_packet_get_ssrc(pk.p), 0xDEADBEEFu);
  rtp_data_packet_set_marker(pk.p, 0);
  EXPECT_EQ(rtp_data_packet_get_data(pk.p)[1], 0x60);
  // A marker value wider than one bit must not spill into the type: the byte becomes 0x80 | 0x60 =
  // 0xE0.
  rtp_data_packet_set_marker(pk.p, 7);
  EXPECT_EQ(rtp_data_packet_get_data(pk.p)[1], 0xE0);
  rtp_data_packet_set_timestamp(pk.p, 1);
  rtp_data_packet_set_ssrc(pk.p, 0x01020304);
  EXPECT_EQ(rtp_data_packet_get_timestamp(pk.p), 1u);
  EXPECT_EQ(rtp_data_packet_get_data(pk.p)[8], 0x01);
  // A clone is the same record with one more holder, not a copy. That extra reference is not
  // covered by the Owned guard, so the test has to release it itself.
  EXPECT_EQ(rtp_data_packet_clone(pk.p), pk.p);
  rtp_data_packet_release(pk.p); // back to one holder
}

TEST(RtpDataPacket, AllocationFailureYieldsNull) {
  // With n = 0 the first allocation fails, with n = 1 the second does. Both must give null, so
  // creation needs at least two allocations.
  for (long n = 0; n < 2; ++n) {
    zel::test_fail_allocations_after(n);
    EXPECT_EQ(rtp_data_packet_new(96, 0, 1, 2, 3, 0, nullptr), nullptr);
  }
  // Switches the forced failures off again; they would otherwise reach into later tests.
  zel::test_fail_allocations_after(-1);
}

class CreatePacket : public ::testing::Test {
protected:
  void SetUp() override {
    speaker_ = zel_speaker_new();
    server_ = rtp_server_new(speaker_);
    ASSERT_NE(server_, nullptr);
    // A new sender starts from seeded counters, so both are pinned to let the tests compare exact
    // header values. The key and IV stay random. The sender is never started, as building packets
    // needs no socket.
    server_->next_sequence_number = 100;
    server_->next_timestamp = 5000;
  }
  void TearDown() override {
    rtp_server_release(server_);
    zel_speaker_release(speaker_);
  }
  zel_speaker *speaker_ = nullptr;
  rtp_server *server_ = nullptr;
};

TEST_F(CreatePacket, PcmIsByteSwappedAndInputKept) {
  const auto pcm = counting_pcm();
  auto input = pcm;
  // The builder gets a scratch copy, so that the untouched original can show whether the input was
  // written to.
  Owned pk(create_packet(server_, input.data(), 1408));
  ASSERT_NE(pk.p, nullptr);
  EXPECT_EQ(input, pcm);
  ASSERT_EQ(rtp_data_packet_get_size(pk.p), 1420u);
  const uint8_t *d = rtp_data_packet_get_data(pk.p);
  EXPECT_EQ(d[0], 0x80);
  EXPECT_EQ(d[1], 0x60); // marker clear
  EXPECT_EQ(rtp_data_packet_get_sequence_number(pk.p), 100);
  EXPECT_EQ(rtp_data_packet_get_timestamp(pk.p), 5000u);
  EXPECT_EQ(rtp_data_packet_get_ssrc(pk.p), 0xDEADBEEFu);
  const auto payload = payload_of(pk.p);
  // Samples are 16 bits wide and leave in big-endian order: input bytes 1, 2 become payload bytes
  // 2, 1.
  for (size_t i = 0; i < 1408; i += 2) {
    ASSERT_EQ(payload[i], pcm[i + 1]) << i;
    ASSERT_EQ(payload[i + 1], pcm[i]) << i;
  }
}

TEST_F(CreatePacket, PcmWithAesIsUnpaddedAndNotChained) {
  rtp_server_set_aes_encrypt(server_, 1);
  const auto pcm = counting_pcm();
  Owned a(create_packet(server_, pcm.data(), 1408));
  Owned b(create_packet(server_, pcm.data(), 1408));
  ASSERT_NE(a.p, nullptr);
  ASSERT_NE(b.p, nullptr);
  // 1408 bytes are exactly 88 blocks, so encryption adds nothing and the size is 12 + 1408.
  ASSERT_EQ(rtp_data_packet_get_size(a.p), 1420u);
  // Equal input gives equal ciphertext only if both packets start from the same IV. A receiver can
  // then decrypt any packet even when the one before it was lost.
  EXPECT_EQ(payload_of(a.p), payload_of(b.p));
  const auto clear = decrypt(server_, payload_of(a.p));
  // Clear text starting 2, 1 shows that the swap comes before encryption.
  EXPECT_EQ(clear[0], 2);
  EXPECT_EQ(clear[1], 1);
  // The last payload byte is input byte 1406, which holds 1407 modulo 256 = 127.
  EXPECT_EQ(clear[1407], uint8_t(1407));
  // The last block is encrypted too. One byte may match its clear text by
  // chance (1 in 256 with a random key); the whole block does not.
  const auto sent = payload_of(a.p);
  EXPECT_FALSE(std::equal(sent.end() - 16, sent.end(), clear.end() - 16));
}

TEST_F(CreatePacket, EncryptedPayloadIsPaddedToWholeBlocks) {
  rtp_server_set_aes_encrypt(server_, 1);
  struct Case {
    uint32_t length, padded;
  };
  // 1000 bytes need 62.5 blocks and grow to 63, or 1008 bytes. 1024 is already whole and gets no
  // extra block, and an empty payload leaves just the header.
  for (const Case c : {Case{1000, 1008}, Case{1024, 1024}, Case{1, 16}, Case{0, 0}}) {
    SCOPED_TRACE(c.length);
    // The bytes past the frame start as 0xEE, so zeros found there after decryption must have been
    // written by finish_packet.
    std::vector<uint8_t> frame(server_->encoder_output_size, 0xEE);
    for (uint32_t i = 0; i < c.length; ++i)
      frame[i] = uint8_t(i * 7 + 3);
    // Saved before the call, which receives the frame as a writable buffer.
    const auto original = std::vector<uint8_t>(frame.begin(), frame.begin() + c.length);
    Owned pk(zel::finish_packet(server_, frame.data(), c.length, uint32_t(frame.size())));
    ASSERT_NE(pk.p, nullptr);
    ASSERT_EQ(rtp_data_packet_get_size(pk.p), 12 + c.padded);
    auto clear = decrypt(server_, payload_of(pk.p));
    EXPECT_EQ(std::vector<uint8_t>(clear.begin(), clear.begin() + c.length), original);
    EXPECT_EQ(std::vector<uint8_t>(clear.begin() + c.length, clear.end()),
              std::vector<uint8_t>(c.padded - c.length, 0));
  }
}

TEST_F(CreatePacket, AlacPayloadIsTheEncodersFrame) {
  rtp_server_set_alac_encode(server_, 1);
  const auto pcm = counting_pcm();
  zel::AlacEncoder ref;
  ref.SetFrameSize(352);
  ref.InitializeEncoder(server_->output_desc);
  std::vector<uint8_t> frame(ref.MaxOutputBytes() + 16);
  // Goes in as the PCM byte count and comes back as the size of the encoded frame.
  int32_t bytes = 1408;
  ref.Encode(server_->input_desc, server_->output_desc, pcm.data(), frame.data(), &bytes);
  ASSERT_GT(bytes, 0);
  frame.resize(size_t(bytes));
  Owned pk(create_packet(server_, pcm.data(), 1408));
  ASSERT_NE(pk.p, nullptr);
  // The frame is sent as encoded, without the byte swap that PCM gets.
  EXPECT_EQ(payload_of(pk.p), frame);

  rtp_server_set_aes_encrypt(server_, 1);
  // The same PCM is encoded a second time by the sender's encoder and still compared with the
  // first reference frame, so the output must not depend on earlier packets.
  Owned enc(create_packet(server_, pcm.data(), 1408));
  ASSERT_NE(enc.p, nullptr);
  const auto clear = decrypt(server_, payload_of(enc.p));
  ASSERT_EQ(clear.size(), (frame.size() + 15) / 16 * 16);
  EXPECT_EQ(std::vector<uint8_t>(clear.begin(), clear.begin() + bytes), frame);
}

TEST_F(CreatePacket, CountersAdvanceAndWrap) {
  server_->next_sequence_number = 65534;
  server_->next_timestamp = 0xFFFFFE00u;
  const auto pcm = counting_pcm();
  const uint16_t seqs[] = {65534, 65535, 0};
  // Each packet adds 352 (0x160): 0xFFFFFE00 becomes 0xFFFFFF60, and the next step passes 32 bits
  // and leaves 0xC0.
  const uint32_t stamps[] = {0xFFFFFE00u, 0xFFFFFF60u, 0xC0u};
  for (int i = 0; i < 3; ++i) {
    Owned pk(create_packet(server_, pcm.data(), 1408));
    ASSERT_NE(pk.p, nullptr);
    EXPECT_EQ(rtp_data_packet_get_sequence_number(pk.p), seqs[i]);
    EXPECT_EQ(rtp_data_packet_get_timestamp(pk.p), stamps[i]);
  }
  EXPECT_EQ(rtp_server_get_sequence_number(server_), 1);
}

TEST_F(CreatePacket, FailedBuildStillUsesUpItsNumber) {
  const auto pcm = counting_pcm();
  zel::test_fail_allocations_after(0);
  EXPECT_EQ(create_packet(server_, pcm.data(), 1408), nullptr);
  zel::test_fail_allocations_after(-1);
  EXPECT_EQ(rtp_server_get_sequence_number(server_), 101);
  // 5000 + 352: the lost packet keeps its place in time, and the one after it is stamped as if it
  // had been sent.
  EXPECT_EQ(rtp_server_get_timestamp(server_), 5352u);
  // Input the buffers cannot hold is refused without consuming anything.
  std::vector<uint8_t> big(4096);
  EXPECT_EQ(create_packet(server_, big.data(), 4096), nullptr);
  EXPECT_EQ(rtp_server_get_sequence_number(server_), 101);
}

// The sender's own path builds into its buffer without a record: the same
// bytes as create_packet in every mode, and nothing when the packet does not
// fit (its number is used up all the same).
TEST_F(CreatePacket, BuildIntoABufferMatchesCreatePacket) {
  const auto pcm = counting_pcm();
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    // Bit 0 of the mode selects ALAC and bit 1 AES, so 0 to 3 run through plain PCM, ALAC,
    // encrypted PCM and encrypted ALAC.
    rtp_server_set_alac_encode(server_, mode & 1);
    rtp_server_set_aes_encrypt(server_, mode >> 1);
    server_->next_sequence_number = 100;
    Owned made(create_packet(server_, pcm.data(), 1408));
    ASSERT_NE(made.p, nullptr);
    // Both counters are rewound to what create_packet used, or the headers would differ. The
    // timestamp is read back from the packet because it runs on from one mode to the next.
    server_->next_sequence_number = 100;
    server_->next_timestamp = rtp_data_packet_get_timestamp(made.p);
    std::vector<uint8_t> out(zel::kRtpMaxPacketBytes);
    const uint32_t size = zel::build_packet_into(server_, pcm.data(), 1408, out.data(), uint32_t(out.size()));
    const uint8_t *d = rtp_data_packet_get_data(made.p);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + size),
              std::vector<uint8_t>(d, d + rtp_data_packet_get_size(made.p)));
    EXPECT_EQ(zel::build_packet_into(server_, pcm.data(), 1408, out.data(), size - 1), 0u);
    // From 100, the successful build and the one refused for a buffer one byte short use one
    // number each.
    EXPECT_EQ(rtp_server_get_sequence_number(server_), 102);
  }
}

} // namespace

namespace {

// The pure builder: numbers, marker, mode and key come from the caller, so
// the same call gives create_packet's bytes in every mode and moves no
// sender counter; a buffer too small for the payload's room gets nothing.
TEST_F(CreatePacket, PureBuilderTakesNumbersAndKeyFromTheCaller) {
  const auto pcm = counting_pcm();
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    rtp_server_set_alac_encode(server_, mode & 1);
    rtp_server_set_aes_encrypt(server_, mode >> 1);
    // These must equal the 100 and 5000 passed to the pure builder below, since whole packets are
    // compared.
    server_->next_sequence_number = 100;
    server_->next_timestamp = 5000;
    Owned made(create_packet(server_, pcm.data(), 1408));
    ASSERT_NE(made.p, nullptr);
    std::vector<uint8_t> out(zel::kRtpMaxPacketBytes);
    // Taken after the mode is set, because the builder learns the mode from this value and not
    // from the sender.
    const zel::AudioEncoding enc = zel::rtp_server_encoding(server_);
    const zel::AudioKey key = zel::rtp_server_key(server_);
    const uint32_t size = zel::build_audio_packet(enc, key, {100, 5000, true}, pcm.data(), 1408, out.data(),
                                                  uint32_t(out.size()));
    ASSERT_GT(size, 12u);
    EXPECT_EQ(out[1], 0xE0); // the marker asked for
    // create_packet leaves the marker clear, so it is cleared here before the byte comparison.
    out[1] = 0x60;
    const uint8_t *d = rtp_data_packet_get_data(made.p);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + size),
              std::vector<uint8_t>(d, d + rtp_data_packet_get_size(made.p)));
    EXPECT_EQ(rtp_server_get_sequence_number(server_), 101); // create_packet's step only
    // The limit is the header plus payload_room, not the finished size, so one byte less is
    // refused whatever the encoded frame would come to.
    EXPECT_EQ(zel::build_audio_packet(enc, key, {1, 2, false}, pcm.data(), 1408, out.data(),
                                      12 + zel::payload_room(enc, 1408) - 1),
              0u);
  }
}

} // namespace
