// The shared stage of a group's senders: a packet's payload encoded once
// (ALAC, or big-endian PCM) and handed to every sender of that mode, each of
// which seals it with its own key into its own slot ahead of the send.
#pragma once

#include <cstdint>

#include "rtp/rtp_server.h"

namespace zel {

// Room for one packet's payload before sealing (the slot less its header).
inline constexpr uint32_t kRtpPayloadRoom = kRtpMaxPacketBytes - kRtpHeaderBytes;

// True when `sender` sends ALAC frames (else PCM).
bool rtp_server_sends_alac(rtp_server *sender) noexcept;

// Encodes the 704 samples (one packet, little-endian) at `pcm` in the mode
// of `sender` with its encoder, under its send mutex, into `out` of
// kRtpPayloadRoom bytes. The payload's length, 0 when the encoder failed.
uint32_t rtp_server_encode_block(rtp_server *sender, const uint8_t *pcm, uint8_t *out) noexcept;

// Takes the encoded payload as the sender's next packet built ahead: copied
// into its slot and sealed with its key (as rtp_server_prepare builds one),
// sent with rtp_server_send_prepared. False when there is no room, the
// payload is empty or too long, or the cipher failed (nothing taken).
bool rtp_server_prepare_encoded(rtp_server *sender, const uint8_t *payload, uint32_t length) noexcept;

} // namespace zel
