#!/usr/bin/env python3
"""zelcast-pcm-compare on small synthetic signals: alignment at an offset,
exact copies, a changed sample, silence gaps, early ends and WAV input.

usage: pcm_compare_test.py [EMULATOR...] PATH_TO_zelcast-pcm-compare"""

import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv[1:]
FRAMES = 12000
START = 3168


def noise(n, seed):
    r = random.Random(seed)
    return [(r.randint(-30000, 30000), r.randint(-30000, 30000)) for _ in range(n)]


def pcm(frames):
    return b"".join(struct.pack("<hh", l, r) for l, r in frames)


def wav(frames, extra_chunk=True):
    data = pcm(frames)
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 44100 * 4, 4, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if extra_chunk:
        body += b"LIST" + struct.pack("<I", 3) + b"abc\0"  # odd size: padded
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def receiver_output(source, lead_in=5000):
    """What a receiver plays: its own lead-in (with dither), then the source
    with its first 3,168 frames replaced by silence."""
    dither = [(random.Random(i).choice((-1, 0, 1)), 0) for i in range(lead_in)]
    return dither + [(0, 0)] * START + source[START:]


class PcmCompare(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.source = noise(FRAMES, 1)

    def tearDown(self):
        self.dir.cleanup()

    def run_tool(self, source_bytes, output_frames, *options):
        src = os.path.join(self.dir.name, "source")
        out = os.path.join(self.dir.name, "output.pcm")
        with open(src, "wb") as f:
            f.write(source_bytes)
        with open(out, "wb") as f:
            f.write(output_frames if isinstance(output_frames, bytes) else pcm(output_frames))
        p = subprocess.run(TOOL + list(options) + [src, out], capture_output=True, text=True, timeout=60)
        fields = dict(re.findall(r"^([a-z -]+): (\S+)", p.stdout, re.M))
        return p.returncode, fields, p.stdout + p.stderr

    def test_cases(self):
        s = self.source
        out = receiver_output(s)
        changed = list(out)
        changed[5000 + 7000] = (changed[5000 + 7000][0] ^ 1, changed[5000 + 7000][1])
        gap = list(out)
        gap[5000 + 6000:5000 + 6352] = [(0, 0)] * 352  # one packet never recovered
        # name, source, output, options, exit, compared, mismatched, missing
        cases = [
            ("exact at an offset", pcm(s), out, [], 0, FRAMES - START, 0, 0),
            ("one changed sample", pcm(s), changed, [], 1, FRAMES - START, 1, 0),
            ("a silence gap", pcm(s), gap, [], 1, FRAMES - START, 0, 352),
            ("output ends early", pcm(s), out[:-100], [], 1, FRAMES - START - 100, 0, 100),
            ("early end allowed", pcm(s), out[:-100], ["--allow-missing-end", "100"], 0, FRAMES - START - 100, 0,
             100),
            ("wav source", wav(s), out, [], 0, FRAMES - START, 0, 0),
            ("wav output", pcm(s), wav(out), [], 0, FRAMES - START, 0, 0),
            ("later start frame", pcm(s), out, ["--start", "8000"], 0, FRAMES - 8000, 0, 0),
        ]
        for name, src, output, opts, rc, compared, mismatched, missing in cases:
            with self.subTest(name):
                got_rc, f, text = self.run_tool(src, output, *opts)
                self.assertEqual(got_rc, rc, text)
                self.assertEqual(int(f["frames compared"]), compared, text)
                self.assertEqual(int(f["mismatched frames"]), mismatched, text)
                self.assertEqual(int(f["missing frames"]), missing, text)
                self.assertEqual(f["bit-exact"], "yes" if rc == 0 else "no", text)
                if rc == 0:
                    self.assertEqual(f["aligned"], "source", text)

    def test_silent_source_start_aligns_on_the_first_audible_frame(self):
        # Silence at the start frame would match the receiver's own silence;
        # the window starts at the first audible frame, compared from 3,168.
        s = [(0, 0)] * 6000 + noise(FRAMES - 6000, 2)
        rc, f, text = self.run_tool(pcm(s), receiver_output(s, lead_in=777))
        self.assertEqual(rc, 0, text)
        self.assertIn("source frame 6000 at output frame %d" % (6000 + 777 + 0), text)
        self.assertEqual(int(f["frames compared"]), FRAMES - START)

    def test_source_not_in_output(self):
        rc, _, text = self.run_tool(pcm(self.source), receiver_output(noise(FRAMES, 3)))
        self.assertEqual(rc, 1, text)
        self.assertIn("alignment: no window of the source", text)
        self.assertIn("bit-exact: no", text)

    def test_bad_input(self):
        bad_fmt = bytearray(wav(self.source, extra_chunk=False))
        bad_fmt[22:24] = struct.pack("<H", 1)  # mono
        for name, src, opts in [("mono wav", bytes(bad_fmt), []), ("bad number", pcm(self.source), ["--start", "x"]),
                                ("unknown option", pcm(self.source), ["--frobnicate"])]:
            with self.subTest(name):
                rc, _, text = self.run_tool(src, receiver_output(self.source), *opts)
                self.assertEqual(rc, 2, text)
        p = subprocess.run(TOOL + ["/nonexistent/source", "/nonexistent/output"], capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)
        self.assertIn("cannot read", p.stderr)


if __name__ == "__main__":
    if not TOOL:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    unittest.main(argv=sys.argv[:1], verbosity=2)
