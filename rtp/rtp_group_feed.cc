// The shared encode stage of a group's senders (see rtp_group_feed.h).
#include "rtp/rtp_group_feed.h"

#include <cstring>

#include "rtp/rtp_packet.h"
#include "runtime/thread.h"

namespace zel {

bool rtp_server_sends_alac(rtp_server *sender) noexcept {
  return sender && rtp_server_encoding(sender).alac != nullptr;
}

uint32_t rtp_server_encode_block(rtp_server *sender, const uint8_t *pcm, uint8_t *out) noexcept {
  if (!sender || !pcm || !out) return 0;
  MutexLock lock(sender->send_mutex);
  const AudioEncoding enc = rtp_server_encoding(sender);
  if (payload_room(enc, kRtpPcmBytesPerPacket) > kRtpPayloadRoom) return 0;
  return encode_audio_payload(enc, pcm, kRtpPcmBytesPerPacket, out);
}

bool rtp_server_prepare_encoded(rtp_server *sender, const uint8_t *payload, uint32_t length) noexcept {
  if (!sender || !payload || length == 0 || length > kRtpPayloadRoom) return false;
  MutexLock lock(sender->send_mutex);
  // The sender's own carried samples would come before this packet: a
  // sender fed this way takes whole packets only.
  if (sender->prepared >= kRtpPreparedMax || sender->carry_count > 0) return false;
  // The slot of the packet's coming number, as the sender's own builder uses.
  RtpBacklogSlot &slot =
      sender->backlog->slots[(sender->next_sequence_number + sender->prepared) % kRtpBacklogSlots];
  std::memcpy(slot.bytes + kRtpHeaderBytes, payload, length);
  if (!seal_audio_payload(rtp_server_key(sender), slot.bytes + kRtpHeaderBytes, length, kRtpPayloadRoom))
    return false;
  // Out of the backlog's span until it is sent: no resend reads it meanwhile.
  slot.size = static_cast<uint16_t>(kRtpHeaderBytes + length);
  ++sender->prepared;
  return true;
}

} // namespace zel
