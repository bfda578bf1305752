#!/usr/bin/env python3
"""The receiver harness starts a receiver that answers RTSP, drops audio
packets on request, and leaves nothing behind when it stops."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver  # noqa: E402


def send_audio_like(rx, count, payload_type=0x60, port=receiver.UDP_PORT_BASE):
    """Sends count RTP-shaped datagrams to the receiver's UDP port from inside
    its namespace; the receiver ignores them, the loss rule sees them."""
    def send():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for seq in range(count):
                s.sendto(bytes([0x80, payload_type, seq >> 8 & 0xFF, seq & 0xFF]) + bytes(28), ("127.0.0.1", port))
    rx.in_netns(send)


class ReceiverHarness(unittest.TestCase):
    def test_answers_options_and_leaves_nothing_behind(self):
        rx = receiver.Receiver()
        with rx:
            reply = rx.rtsp_options()
            self.assertTrue(reply.startswith("RTSP/1.0 200"), reply)
            self.assertIn("CSeq: 1", reply)
            self.assertEqual(len(rx.pids), 3)
            self.assertTrue(os.path.exists(rx.output_path))
            # The remote-control interface is on the private bus.
            self.assertIn("org.gnome.ShairportSync", rx.busctl("list"))
        self.assertEqual(rx.leftovers(), [])
        self.assertFalse(os.path.exists(rx.workdir))

    def test_loss_rule_drops_a_share_of_first_audio_sends_only(self):
        with receiver.Receiver() as rx:
            rx.drop_audio(percent=10, first_packets=1000)
            send_audio_like(rx, 1000)
            dropped = rx.dropped()
            # 10 % of 1,000, with room for chance (the binomial sd is 9.5).
            self.assertGreater(dropped, 40)
            self.assertLess(dropped, 170)
            # Past the first 1,000 audio packets, and for other packet types
            # (resent audio arrives as type 0x56), nothing more is dropped.
            send_audio_like(rx, 1000)
            send_audio_like(rx, 1000, payload_type=0x56, port=receiver.UDP_PORT_BASE + 1)
            self.assertEqual(rx.dropped(), dropped)
            rx.stop_loss()
            tables = rx.run(["nft", "list", "tables"], capture_output=True, text=True, check=True).stdout
            self.assertNotIn("zelharness", tables)

    def test_receiver_key_is_read_from_the_installed_receiver(self):
        with receiver.Receiver() as rx:
            path = rx.key_file()
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path) as f:
                pem = f.read()
        # Only its shape is checked: the key text is never printed.
        self.assertTrue(pem.startswith("-----BEGIN RSA PRIVATE KEY-----\n"))
        self.assertTrue(pem.endswith("-----END RSA PRIVATE KEY-----\n"))
        self.assertGreater(len(pem), 1500)
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    reason = receiver.unavailable_reason()
    if reason:
        print(f"skipped: receiver harness unavailable: {reason}")
        sys.exit(receiver.SKIP)
    unittest.main(verbosity=2)
