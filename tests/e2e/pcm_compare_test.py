#!/usr/bin/env python3
"""zelcast-pcm-compare on small synthetic signals: alignment at an offset,
exact copies, a changed sample, silence gaps, early ends and WAV input; lost
packets named by their place in the source, also where the source repeats
itself.

usage: pcm_compare_test.py [EMULATOR...] PATH_TO_zelcast-pcm-compare"""

import math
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


def tones(n):
    """Two tones of a whole number of cycles in every 22,050 frames: the audio
    repeats itself exactly each half second."""
    return [(int(12000 * math.sin(2 * math.pi * 440 * i / 44100)), int(9000 * math.sin(2 * math.pi * 554 * i / 44100)))
            for i in range(n)]


def lose(frames, at, count=352, lead_in=5000):
    """The receiver's output with `count` frames from source frame `at` silent."""
    out = list(frames)
    out[lead_in + at:lead_in + at + count] = [(0, 0)] * count
    return out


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

    def test_lost_packets_are_named_by_their_place_in_the_source(self):
        # Tones for a second, then noise; one packet lost at the first frame
        # compared (where the tones' repetition half a second later would be
        # found first), one inside the noise with a silent source frame in it.
        s = tones(44100) + noise(FRAMES, 4)
        s[30000] = (0, 0)
        out = lose(lose(receiver_output(s), START), 29800)
        rc, f, text = self.run_tool(pcm(s), out)
        self.assertEqual(rc, 1, text)
        self.assertEqual(int(f["mismatched frames"]), 0, text)
        self.assertEqual(int(f["missing frames"]), 2 * 352 - 1, text)
        self.assertIn("output starts: source frame 3520 (0:00.079) at output frame 8520", text)
        lost = re.findall(r"^lost audio: (.*)$", text, re.M)
        self.assertEqual(lost, ["source frame 3168 (0:00.071), 352 frames (1.00 packets), silent in the output",
                                "source frame 29800 (0:00.675), 352 frames (1.00 packets), silent in the output"],
                         text)

    def test_repeating_audio_aligns_where_the_output_holds_the_most_of_it(self):
        # Whole tones, every window found every half second: the alignment is
        # the earliest that holds the source, also when the first packets
        # compared and one later are lost, and a later start frame keeps it.
        s = tones(3 * 44100)
        cases = [("exact", receiver_output(s), [], 0, []),
                 ("first packets lost", lose(receiver_output(s), START, 4 * 352), [], 4 * 352, [START]),
                 ("first window lost in part, one packet later", lose(lose(receiver_output(s), 5000), 60000), [],
                  2 * 352, [5000, 60000]),
                 ("later start", lose(receiver_output(s), 5000), ["--start", "20000"], 0, [])]
        for name, out, opts, missing, lost_at in cases:
            with self.subTest(name):
                rc, f, text = self.run_tool(pcm(s), out, *opts)
                self.assertEqual(rc, 0 if missing == 0 else 1, text)
                self.assertEqual(int(f["mismatched frames"]), 0, text)
                self.assertEqual(int(f["missing frames"]), missing, text)
                self.assertEqual([int(x) for x in re.findall(r"^lost audio: source frame (\d+)", text, re.M)],
                                 lost_at, text)
                first = START + (4 * 352 if name == "first packets lost" else 0)
                self.assertIn(f"output starts: source frame {first} ", text)
                self.assertIn(f"at output frame {5000 + first}\n", text)

    def test_audio_missing_at_either_end_of_the_output(self):
        s = self.source
        late = [(0, 0)] * (5000 + START + 704) + s[START + 704:]  # two more packets muted at the start
        rc, f, text = self.run_tool(pcm(s), late[:-500])
        self.assertEqual(rc, 1, text)
        self.assertIn("output starts: source frame 3872 (0:00.087) at output frame 8872", text)
        lost = re.findall(r"^lost audio: (.*)$", text, re.M)
        self.assertEqual(lost, ["source frame 3168 (0:00.071), 704 frames (2.00 packets), silent in the output",
                                "source frame 11500 (0:00.260), 500 frames (1.42 packets), past the output's end"],
                         text)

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
