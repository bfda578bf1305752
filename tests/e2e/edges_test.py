#!/usr/bin/env python3
"""End to end: the edges of a stream. Sources shorter than a second are heard
(the first sync reaches the receiver's control port), and packets lost among
the last ones of a source are resent like any other (silence follows the
source, so the receiver sees the gap). Exit status 77: the machine cannot run
receivers (not root)."""

import array
import os
import random
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver  # noqa: E402
from interop_test import PACKET_BYTES, PLAY, missing_packets, mixed_source, pcm_of_wav, play_in_receiver  # noqa: E402


def noise_source(path, seconds, seed):
    """Stereo noise: no frame is silent, so every one can be found."""
    rnd = random.Random(seed)
    n = int(seconds * 44100)
    samples = array.array("h", (rnd.randint(-20000, 20000) for _ in range(2 * n)))
    if sys.byteorder != "little":
        samples.byteswap()
    data = samples.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt ")
        f.write((16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (2).to_bytes(2, "little"))
        f.write((44100).to_bytes(4, "little") + (44100 * 4).to_bytes(4, "little"))
        f.write((4).to_bytes(2, "little") + (16).to_bytes(2, "little"))
        f.write(b"data" + len(data).to_bytes(4, "little") + data)
    return path


class Edges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-edges-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_sources_shorter_than_a_second_play_bit_exact(self):
        for seconds in (0.1, 0.3, 0.5):
            with self.subTest(seconds=seconds):
                wav = noise_source(os.path.join(self.tmp, f"short-{seconds}.wav"), seconds, seed=int(seconds * 10))
                done, out = play_in_receiver(["--pcm"], wav)
                self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                heard = pcm_of_wav(wav)
                at = out.find(heard)
                print(f"{seconds} s source: {len(out) // 4} frames out, heard whole: {at >= 0}")
                self.assertGreaterEqual(at, 0, f"the {seconds} s source is not whole in the output")

    def test_losses_among_the_last_packets_are_resent(self):
        wav = mixed_source(os.path.join(self.tmp, "mixed.wav"))
        done, out = play_in_receiver(["--alac"], wav, loss=10)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        pcm = pcm_of_wav(wav)
        missing = missing_packets(pcm, out)
        print(f"10% loss: {done.dropped} packets dropped, {len(missing)} of "
              f"{len(pcm) // PACKET_BYTES} source packets missing: {missing[:20]}")
        self.assertGreater(done.dropped, 0)
        self.assertEqual(missing, [])


if __name__ == "__main__":
    reason = receiver.unavailable_reason()
    if reason or not PLAY:
        print("skipped:", reason or "ZELCAST_PLAY not set")
        sys.exit(77)
    unittest.main()
