#!/usr/bin/env python3
"""End to end: a receiver whose audio port refuses the packets (ICMP port
unreachable, its RTSP connection still open) is reported lost as "speaker
unreachable" after a couple of seconds; one that refuses them for a moment
only, as when it restarts its ports, plays on to the end. Exit status 77:
the machine cannot run receivers (not root)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver  # noqa: E402
from interop_test import PLAY, mixed_source  # noqa: E402
from lost_test import LOST, Play  # noqa: E402

TABLE = "zelrefuse"


def refuse_audio(rx):
    """Answers every audio packet (RTP payload type 96) to the receiver's UDP
    ports with an ICMP port unreachable, in the input hook of its namespace;
    the RTSP connection, sync and timing packets pass."""
    lo, hi = receiver.UDP_PORT_BASE, receiver.UDP_PORT_BASE + receiver.UDP_PORT_RANGE - 1
    script = f"""table inet {TABLE} {{
  chain input {{
    type filter hook input priority 0; policy accept;
    ip daddr 127.0.0.1 udp dport {lo}-{hi} @th,73,7 96 reject with icmp type port-unreachable
  }}
}}
"""
    path = os.path.join(rx.workdir, "refuse.nft")
    with open(path, "w") as f:
        f.write(script)
    subprocess.run(rx.command(["nft", "-f", path]), check=True)


def accept_audio(rx):
    subprocess.run(rx.command(["nft", "delete", "table", "inet", TABLE]), check=True)


class Refused(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-refused-")
        cls.wav = mixed_source(os.path.join(cls.tmp, "mixed.wav"), tail_silence=0.0)
        cls.long_wav = mixed_source(os.path.join(cls.tmp, "long.wav"), tail_silence=20.0)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_play(self, rx, source, body):
        play = Play(rx, source, "--reconnect", "0")
        try:
            self.assertIsNotNone(play.wait_line("streaming", 10), play.text())
            return body(play)
        finally:
            if play.proc.poll() is None:
                play.proc.kill()
                play.proc.wait()

    def test_a_refusing_audio_port_is_a_lost_speaker(self):
        with receiver.Receiver() as rx:
            def body(play):
                time.sleep(2)
                refused = time.monotonic()
                refuse_audio(rx)
                lost = play.wait_line(LOST, 15)
                self.assertIsNotNone(lost, play.text())
                print(f"refusing receiver noticed after {lost - refused:.2f} s")
                self.assertIn("speaker unreachable", play.text())
                # Not on the first refusal: the refusals must persist.
                self.assertGreater(lost - refused, 1.5, play.text())
                self.assertLess(lost - refused, 8.0, play.text())
                self.assertNotEqual(play.finish(), 0, play.text())
            self.run_play(rx, self.long_wav, body)

    def test_a_moment_of_refusals_does_not_end_the_session(self):
        with receiver.Receiver() as rx:
            def body(play):
                time.sleep(2)
                refuse_audio(rx)
                time.sleep(0.8)
                accept_audio(rx)
                self.assertEqual(play.finish(), 0, play.text())
                self.assertNotIn(LOST, play.text())
            self.run_play(rx, self.wav, body)


if __name__ == "__main__":
    reason = receiver.unavailable_reason()
    if reason or not PLAY:
        print("skipped:", reason or "ZELCAST_PLAY not set")
        sys.exit(77)
    unittest.main()
