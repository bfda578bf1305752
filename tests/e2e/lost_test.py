#!/usr/bin/env python3
"""End to end: a receiver that goes away mid-stream is noticed, zelcast-play
reconnects once it is back and plays the rest of the source exactly; one that
only stalls for a few seconds is not reported lost. Exit status 77: the
machine cannot run receivers (not root)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procio  # noqa: E402
import receiver  # noqa: E402
from interop_test import PLAY, mixed_source, pcm_of_wav  # noqa: E402

LOST = "the connection to the speaker was lost"


class Play(procio.ProcessLines):
    """zelcast-play inside the receiver's namespace, its standard error read
    line by line with the time each line came."""

    def __init__(self, rx, source, *args):
        proc = rx.popen([PLAY, "--alac", *args, "127.0.0.1", source], stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, text=True)
        super().__init__(proc, proc.stderr)

    def wait_line(self, text, timeout):
        """The time the first line containing `text` came, or None."""
        hit = self.wait(lambda line: text in line, timeout)
        return hit[0] if hit else None

    def finish(self, timeout=60):
        """The exit status, or None when the player had to be killed."""
        try:
            return super().finish(timeout)
        except subprocess.TimeoutExpired:
            return None

    def text(self):
        return "\n".join(self.texts())


QUIET = {b"\0\0", b"\xff\xff"}  # silence, and the receiver's dither of it


def strip_silence(pcm):
    """The bytes from the first frame that is not (dithered) silence on: the
    receiver mutes the start of a session."""
    for i in range(0, len(pcm) - 3, 4):
        if pcm[i:i + 2] not in QUIET or pcm[i + 2:i + 4] not in QUIET:
            return pcm[i:]
    return b""


class Lost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-lost-")
        cls.wav = mixed_source(os.path.join(cls.tmp, "mixed.wav"), tail_silence=0.0)
        cls.pcm = pcm_of_wav(cls.wav)
        # 40 s: outlasts the time a silent receiver may take to be noticed.
        cls.long_wav = mixed_source(os.path.join(cls.tmp, "long.wav"), tail_silence=29.0)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_a_killed_receiver_is_noticed_and_the_rest_plays_after_a_restart(self):
        with receiver.Receiver() as rx:
            play = Play(rx, self.wav, "--reconnect", "20")
            try:
                self.assertIsNotNone(play.wait_line("streaming", 10), play.text())
                time.sleep(4)
                killed = time.monotonic()
                rx.kill_receiver()
                lost = play.wait_line(LOST, 5)
                self.assertIsNotNone(lost, play.text())
                print(f"killed receiver noticed after {lost - killed:.2f} s")
                self.assertLess(lost - killed, 2.0, play.text())
                time.sleep(1.5)
                out2_path = rx.restart_receiver()
                self.assertIsNotNone(play.wait_line("reconnected", 15), play.text())
                self.assertEqual(play.finish(), 0, play.text())
            finally:
                if play.proc.poll() is None:
                    play.proc.kill()
                    play.proc.wait()
            time.sleep(0.5)
            with open(out2_path, "rb") as f:
                raw2 = f.read()
            if os.environ.get("ZEL_LOST_DUMP"):
                shutil.copy(out2_path, os.environ["ZEL_LOST_DUMP"])
            out2 = strip_silence(raw2)
        # The rest of the source, from a packet a little before the point of
        # loss, comes out exactly.
        self.assertGreater(len(out2), 44100 * 4, "nothing played after the restart")
        probe = out2[:1408 * 4]
        at = self.pcm.find(probe)
        self.assertGreaterEqual(at, 0, "the output after the restart is not a part of the source")
        resumed = at / 4 / 44100
        print(f"resumed at {resumed:.2f} s of the source, {len(out2) / 4 / 44100:.2f} s played after it")
        self.assertLess(resumed, 5.0)
        self.assertGreater(resumed, 1.0)
        n = min(len(out2), len(self.pcm) - at)
        self.assertGreater(n, 44100 * 4)
        self.assertEqual(out2[:n], self.pcm[at:at + n], "the rest is not bit-exact")

    def test_a_receiver_whose_packets_are_all_dropped_is_noticed(self):
        with receiver.Receiver() as rx:
            play = Play(rx, self.long_wav, "--reconnect", "0")
            try:
                self.assertIsNotNone(play.wait_line("streaming", 10), play.text())
                time.sleep(2)
                silent = time.monotonic()
                rx.drop_all()
                lost = play.wait_line(LOST, 25)
                self.assertIsNotNone(lost, play.text())
                print(f"silent receiver noticed after {lost - silent:.2f} s")
                self.assertLess(lost - silent, 20.0, play.text())
                self.assertNotEqual(play.finish(), 0, play.text())
            finally:
                if play.proc.poll() is None:
                    play.proc.kill()
                    play.proc.wait()

    def test_a_receiver_frozen_for_good_is_noticed(self):
        with receiver.Receiver() as rx:
            play = Play(rx, self.long_wav, "--reconnect", "0")
            try:
                self.assertIsNotNone(play.wait_line("streaming", 10), play.text())
                time.sleep(4)
                frozen = time.monotonic()
                rx.signal_receiver(signal.SIGSTOP)
                lost = play.wait_line(LOST, 25)
                self.assertIsNotNone(lost, play.text())
                print(f"frozen receiver noticed after {lost - frozen:.2f} s")
                self.assertLess(lost - frozen, 20.0, play.text())
                self.assertIn("speaker silent", play.text())
                self.assertNotEqual(play.finish(), 0, play.text())
            finally:
                rx.signal_receiver(signal.SIGCONT)
                if play.proc.poll() is None:
                    play.proc.kill()
                    play.proc.wait()

    def test_a_receiver_stopped_for_four_seconds_is_not_lost(self):
        with receiver.Receiver() as rx:
            play = Play(rx, self.wav, "--reconnect", "0")
            try:
                self.assertIsNotNone(play.wait_line("streaming", 10), play.text())
                time.sleep(3)
                rx.signal_receiver(signal.SIGSTOP)
                time.sleep(4)
                rx.signal_receiver(signal.SIGCONT)
                self.assertEqual(play.finish(), 0, play.text())
            finally:
                rx.signal_receiver(signal.SIGCONT)
                if play.proc.poll() is None:
                    play.proc.kill()
                    play.proc.wait()
            self.assertNotIn(LOST, play.text())


if __name__ == "__main__":
    reason = receiver.unavailable_reason()
    if reason or not PLAY:
        print("skipped:", reason or "ZELCAST_PLAY not set")
        sys.exit(77)
    unittest.main()
