// Speed and size of our ALAC encoder on real music, against FFmpeg's ALAC
// encoder at 4,096 frames per frame, plus whole packet building (encode, AES
// and RTP header) at the 352 frames we stream.
#include "rtp/alac_encoder.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "tests/support/alac_decode.h"

namespace {

constexpr double kSampleRate = 44100.0;

// Thirty seconds of the music track, loaded once.
const std::vector<int16_t> &music() {
  // Loaded on the first call and kept for the whole run. The benchmarks first call it through
  // have_music, before their timed loops, so loading the track is not measured.
  static const std::vector<int16_t> pcm = zel::test::load_music(30.0, 30.0);
  return pcm;
}

// False means the run is already marked as skipped with an error, so the caller has to return
// before its timing loop.
bool have_music(benchmark::State &state) {
  if (!music().empty()) return true;
  state.SkipWithError("music track missing: install the Debian package planetblupi-music-ogg");
  return false;
}

zel::AudioFormatDescription input_description() {
  return {kSampleRate, zel::kFormatLinearPcm, 12, 4, 1, 4, 2, 16, 0};
}

// Callers pass the frame count they also give to SetFrameSize.
zel::AudioFormatDescription output_description(uint32_t frames) {
  return {kSampleRate, zel::kFormatAppleLossless, 1, 0, frames, 0, 2, 0, 0};
}

// Both counts cover one iteration, not the whole run: the rate counters multiply by the iteration
// count themselves. The ratio is against 4 bytes a frame, so 352 frames (1,408 PCM bytes) coded in
// 704 bytes give 0.5.
void report(benchmark::State &state, size_t frames, size_t bytes) {
  using benchmark::Counter;
  const double f = static_cast<double>(frames);
  state.counters["frames_per_s"] = Counter(f, Counter::kIsIterationInvariantRate);
  state.counters["x_realtime"] = Counter(f / kSampleRate, Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ratio"] = static_cast<double>(bytes) / (f * 4);
}

// Our encoder over the whole slice, one frame of state.range(0) frames at a
// time; range(1) selects fast mode.
void BM_OurAlac(benchmark::State &state) {
  if (!have_music(state)) return;
  const uint32_t frame_size = static_cast<uint32_t>(state.range(0));
  const std::vector<int16_t> &pcm = music();
  // The samples are interleaved, two to a frame, and the division drops an incomplete last block.
  // Exactly 30 s is 1,323,000 frames: 322 blocks of 4,096, or 1,318,912 frames.
  const size_t frames = pcm.size() / 2 / frame_size * frame_size;
  zel::AlacEncoder enc;
  enc.SetFrameSize(frame_size);
  enc.SetFastMode(state.range(1) != 0);
  if (enc.InitializeEncoder(output_description(frame_size)) != 0) {
    state.SkipWithError("encoder initialisation failed");
    return;
  }
  std::vector<uint8_t> out(enc.MaxOutputBytes());
  const auto in_desc = input_description();
  const auto out_desc = output_description(frame_size);
  size_t bytes = 0;
  for (auto _ : state) {
    // Reset in each iteration, so the report gets the size of one pass.
    bytes = 0;
    for (size_t pos = 0; pos < frames; pos += frame_size) {
      // Goes in as the PCM size (16,384 bytes for 4,096 frames) and comes back as the encoded
      // size, so it is set again for every block.
      int32_t n = static_cast<int32_t>(frame_size * 4);
      enc.Encode(in_desc, out_desc, reinterpret_cast<const uint8_t *>(pcm.data() + pos * 2), out.data(), &n);
      bytes += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(out.data());
  }
  report(state, frames, bytes);
}
BENCHMARK(BM_OurAlac)
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Args({352, 0})
    ->Args({352, 1})
    ->Unit(benchmark::kMillisecond);

// FFmpeg's ALAC encoder with its default settings over the same slice.
void BM_FfmpegAlac(benchmark::State &state) {
  if (!have_music(state)) return;
  const std::vector<int16_t> &pcm = music();
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  if (codec == nullptr) {
    state.SkipWithError("FFmpeg has no ALAC encoder");
    return;
  }
  size_t bytes = 0;
  size_t frames = 0;
  for (auto _ : state) {
    // The null frame at the end of a pass puts the encoder into its final state, so each iteration
    // opens a new one. That setup is therefore part of the time, while BM_OurAlac sets up its
    // encoder before the loop.
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 44100;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
    av_channel_layout_default(&ctx->ch_layout, 2);
    if (avcodec_open2(ctx, codec, nullptr) != 0) {
      avcodec_free_context(&ctx);
      state.SkipWithError("FFmpeg's ALAC encoder did not open");
      return;
    }
    // The encoder chooses its frame size when it opens, so the usable length can only be worked
    // out here.
    const size_t frame_size = static_cast<size_t>(ctx->frame_size);
    frames = pcm.size() / 2 / frame_size * frame_size;
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    bytes = 0;
    // Stops at any nonzero result: the encoder wants more input or, after the null frame, has
    // nothing left.
    auto drain = [&] {
      while (avcodec_receive_packet(ctx, pkt) == 0) {
        bytes += static_cast<size_t>(pkt->size);
        av_packet_unref(pkt);
      }
    };
    for (size_t pos = 0; pos < frames; pos += frame_size) {
      // av_frame_get_buffer sizes the planes from these three fields, and av_frame_unref clears
      // them, so they are set again for every frame.
      frame->nb_samples = static_cast<int>(frame_size);
      frame->format = ctx->sample_fmt;
      av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
      av_frame_get_buffer(frame, 0);
      // The sample format is planar: left and right samples are split into separate planes, within
      // the measured time.
      for (size_t i = 0; i < frame_size; ++i) {
        reinterpret_cast<int16_t *>(frame->data[0])[i] = pcm[(pos + i) * 2];
        reinterpret_cast<int16_t *>(frame->data[1])[i] = pcm[(pos + i) * 2 + 1];
      }
      avcodec_send_frame(ctx, frame);
      av_frame_unref(frame);
      drain();
    }
    // A null frame starts the flush; the second drain then counts packets the encoder still held
    // back.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  report(state, frames, bytes);
}
BENCHMARK(BM_FfmpegAlac)->Unit(benchmark::kMillisecond);

// What the sender does for every packet: encode 352 frames, pad to whole AES
// blocks, encrypt with AES-128-CBC from the session IV and put the 12-byte RTP
// header in front.
void BM_PacketBuild(benchmark::State &state) {
  if (!have_music(state)) return;
  const std::vector<int16_t> &pcm = music();
  const size_t frames = pcm.size() / 2 / 352 * 352;
  zel::AlacEncoder enc;
  enc.SetFrameSize(352);
  enc.SetFastMode(false);
  enc.InitializeEncoder(output_description(352));
  const auto in_desc = input_description();
  const auto out_desc = output_description(352);
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t iv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
  // Twice the 1,408 PCM bytes of a packet, which leaves room for a frame that does not shrink and
  // for its padding.
  std::vector<uint8_t> payload(2816);
  std::vector<uint8_t> packet(12 + 2816);
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < frames; pos += 352) {
      int32_t n = 1408;
      enc.Encode(in_desc, out_desc, reinterpret_cast<const uint8_t *>(pcm.data() + pos * 2), payload.data(),
                 &n);
      // Rounds up to whole 16-byte blocks: 1,000 becomes 1,008, and 1,008 stays as it is.
      int len = (n + 15) / 16 * 16;
      // The buffer is reused, so without this the tail of an earlier, longer frame would be
      // encrypted as padding.
      std::memset(payload.data() + n, 0, static_cast<size_t>(len - n));
      int written = 0;
      // Starting again from the IV makes each packet decryptable without the one before. With
      // OpenSSL's padding off and whole blocks going in, EVP_EncryptUpdate writes all the output
      // and no final call is needed.
      EVP_EncryptInit_ex(aes, EVP_aes_128_cbc(), nullptr, key, iv);
      EVP_CIPHER_CTX_set_padding(aes, 0);
      EVP_EncryptUpdate(aes, packet.data() + 12, &written, payload.data(), len);
      // Version 2, payload type 96, then sequence number and timestamp in network byte order and a
      // fixed source identifier.
      const uint8_t header[12] = {0x80,
                                  0x60,
                                  static_cast<uint8_t>(seq >> 8),
                                  static_cast<uint8_t>(seq),
                                  static_cast<uint8_t>(timestamp >> 24),
                                  static_cast<uint8_t>(timestamp >> 16),
                                  static_cast<uint8_t>(timestamp >> 8),
                                  static_cast<uint8_t>(timestamp),
                                  0xDE,
                                  0xAD,
                                  0xBE,
                                  0xEF};
      std::memcpy(packet.data(), header, sizeof header);
      // Both run on across iterations; the sequence number wraps from 65,535 to 0.
      ++seq;
      timestamp += 352;
      benchmark::DoNotOptimize(packet.data());
    }
  }
  EVP_CIPHER_CTX_free(aes);
  // No size is measured here, so the bytes and ratio counters read 0 and only the speeds count.
  report(state, frames, 0);
}
BENCHMARK(BM_PacketBuild)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
