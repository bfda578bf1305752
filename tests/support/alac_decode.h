// Test and benchmark helpers around FFmpeg for the ALAC encoder: the decoder
// configuration (magic cookie) a receiver gets for our streams, a decoder
// that turns one ALAC frame back into interleaved PCM, and a loader for a
// slice of real music from the planetblupi-music-ogg package.
// Header-only, because tests/support itself does not link FFmpeg; the users
// link it through the alac module.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

// The 36-byte decoder configuration: atom size and type, version, then the
// ALAC specific config with the parameters we announce.
inline std::vector<uint8_t> alac_magic_cookie(uint32_t frame_length, uint8_t channels) {
  std::vector<uint8_t> c;
  auto be32 = [&c](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      c.push_back(static_cast<uint8_t>(v >> s));
  };
  be32(36);
  be32(0x616C6163); // 'alac'
  be32(0);
  be32(frame_length);
  c.push_back(0);  // compatible version
  c.push_back(16); // bit depth
  c.push_back(40); // history multiplier
  c.push_back(10); // initial history
  c.push_back(14); // Rice parameter limit
  c.push_back(channels);
  c.push_back(0); // maximum run, 255
  c.push_back(255);
  be32(0); // maximum frame bytes
  be32(0); // average bit rate
  be32(44100);
  return c;
}

// FFmpeg's ALAC decoder configured with our magic cookie.
class AlacDecoder {
public:
  AlacDecoder(uint32_t frame_length, int channels) : channels_(channels) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    ctx_ = avcodec_alloc_context3(codec);
    const std::vector<uint8_t> cookie = alac_magic_cookie(frame_length, static_cast<uint8_t>(channels));
    ctx_->extradata = static_cast<uint8_t *>(av_mallocz(cookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(cookie.begin(), cookie.end(), ctx_->extradata);
    ctx_->extradata_size = static_cast<int>(cookie.size());
    ctx_->sample_rate = 44100;
    av_channel_layout_default(&ctx_->ch_layout, channels);
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~AlacDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  AlacDecoder(const AlacDecoder &) = delete;
  AlacDecoder &operator=(const AlacDecoder &) = delete;

  bool ok() const { return ok_; }

  // Decodes one frame into interleaved 16-bit samples; false when FFmpeg
  // rejects the frame or returns no audio.
  bool decode(const uint8_t *data, size_t size, std::vector<int16_t> &pcm) {
    pcm.clear();
    if (!ok_ || av_new_packet(packet_, static_cast<int>(size)) != 0) return false;
    std::copy(data, data + size, packet_->data);
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent != 0 || avcodec_receive_frame(ctx_, frame_) != 0) return false;
    const int n = frame_->nb_samples;
    pcm.resize(static_cast<size_t>(n) * channels_);
    for (int ch = 0; ch < channels_; ++ch) {
      for (int i = 0; i < n; ++i) {
        int16_t v;
        if (frame_->format == AV_SAMPLE_FMT_S16P)
          v = reinterpret_cast<const int16_t *>(frame_->extended_data[ch])[i];
        else if (frame_->format == AV_SAMPLE_FMT_S16)
          v = reinterpret_cast<const int16_t *>(frame_->data[0])[i * channels_ + ch];
        else
          return false;
        pcm[static_cast<size_t>(i) * channels_ + ch] = v;
      }
    }
    av_frame_unref(frame_);
    return true;
  }

private:
  int channels_;
  bool ok_ = false;
  AVCodecContext *ctx_ = nullptr;
  AVFrame *frame_ = nullptr;
  AVPacket *packet_ = nullptr;
};

inline std::string music_track_path() {
  return "/usr/share/planetblupi/music/music001.ogg";
}

// Decodes `seconds` of the track from `start_seconds` on into interleaved
// 44,100 Hz 16-bit stereo PCM. Empty when the track is missing or unusable.
inline std::vector<int16_t> load_music(double start_seconds, double seconds) {
  std::vector<int16_t> pcm;
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, music_track_path().c_str(), nullptr, nullptr) != 0) return pcm;
  AVCodecContext *ctx = nullptr;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  const AVCodec *codec = nullptr;
  int stream = -1;
  if (avformat_find_stream_info(fmt, nullptr) >= 0)
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream >= 0) {
    ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar);
  }
  const bool usable = ctx != nullptr && avcodec_open2(ctx, codec, nullptr) == 0 &&
                      ctx->sample_rate == 44100 && ctx->ch_layout.nb_channels == 2 &&
                      ctx->sample_fmt == AV_SAMPLE_FMT_FLTP;
  const size_t skip = static_cast<size_t>(start_seconds * 44100) * 2;
  const size_t want = static_cast<size_t>(seconds * 44100) * 2;
  size_t seen = 0;
  while (usable && pcm.size() < want && av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == stream && avcodec_send_packet(ctx, pkt) == 0) {
      while (avcodec_receive_frame(ctx, frame) == 0) {
        for (int i = 0; i < frame->nb_samples; ++i) {
          for (int ch = 0; ch < 2; ++ch) {
            const float f = reinterpret_cast<const float *>(frame->extended_data[ch])[i];
            if (seen++ < skip || pcm.size() >= want) continue;
            pcm.push_back(static_cast<int16_t>(std::clamp(std::lrint(f * 32768.0f), -32768L, 32767L)));
          }
        }
      }
    }
    av_packet_unref(pkt);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  if (pcm.size() < want) pcm.clear();
  return pcm;
}

} // namespace zel::test
