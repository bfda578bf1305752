#!/usr/bin/env python3
"""End to end against a real receiver: audio the application writes itself,
and sources handed over as file descriptors.

- A writer thread writes a source in random blocks of 1 to 10,000 frames:
  f32 at 48 kHz mono plays bit-exact against the library's own converter
  run offline (zelcast-e2e-convert), s16 at 44.1 kHz stereo bit-exact
  against the source itself; no underrun on the way.
- A writer that stalls for 3 s with a 2 s buffer: the receiver plays the
  source up to the stall, then exactly the silence the underrun events
  report, then the rest of the source bit-exact.
- A stream paused and resumed: every piece the receiver played is the
  source there, and the pieces neither skip nor repeat more than the
  receiver's own buffer.
- zelcast-play reads raw f32 PCM from standard input ("-") and plays it
  bit-exact against the offline conversion.
- MP3, FLAC and Ogg played from a descriptor match FFmpeg's decode of the
  file, and a seek on them plays from the target; a pipe descriptor plays
  to its end.

Compared from frame 0 (--start 0): the library puts silent packets before
every start, so the receiver's muting never reaches the source.

Exit status 77: the machine cannot run receivers. Tools from ctest's
environment: ZEL_E2E_DRIVER, ZEL_E2E_CONVERT, ZEL_PCM_COMPARE, ZELCAST_PLAY."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver  # noqa: E402
from interop_test import COMPARE, DRIVER, DriverRun, ffmpeg  # noqa: E402
from timeline_test import FORMATS, linear_decode, noise_source, pieces, place  # noqa: E402

CONVERT = os.environ.get("ZEL_E2E_CONVERT", "")
PLAY = os.environ.get("ZELCAST_PLAY", "")
RATE = 44100
BUFFER_S = 0.2  # the receiver's backend buffer (receiver.py's default)


def events(lines, code):
    """The driver's "event CODE T1 T2" lines of one code: [(t1, t2)]."""
    out = []
    for line in lines:
        m = re.match(rf"event {code} (\S+) (\S+)", line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


class Stream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-stream-")
        cls.wav = noise_source(os.path.join(cls.tmp, "noise.wav"), 12, seed=41)
        cls.s16 = os.path.join(cls.tmp, "noise.s16")
        ffmpeg("-i", cls.wav, "-f", "s16le", "-c:a", "pcm_s16le", cls.s16)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def receiver(self):
        rx = receiver.Receiver(keep_workdir=True, buffer_seconds=BUFFER_S)
        rx.start()
        self.addCleanup(shutil.rmtree, rx.workdir, True)
        self.addCleanup(rx.stop)
        return rx

    def drive(self, commands, timeout=240):
        """Runs the driver's script (ALAC) in a receiver of its own; returns
        (its lines, what the receiver played)."""
        rx = self.receiver()
        run = DriverRun(rx, ["--alac"], commands)
        code = run.finish(timeout)
        run.proc.stdout.close()
        self.assertEqual(code, 0, "\n".join(run.lines[-40:]))
        rx.stop()
        return run.lines, rx.output()

    def compare(self, reference, output, label):
        path = os.path.join(self.tmp, f"out-{label}.pcm")
        with open(path, "wb") as f:
            f.write(output)
        r = subprocess.run([COMPARE, "--start", "0", reference, path], capture_output=True, text=True)
        print(f"{label}: {r.stdout.strip()}")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    # --- a stream the application writes ---------------------------------------------

    def test_a_stream_written_in_random_blocks_plays_bit_exact(self):
        f32 = os.path.join(self.tmp, "mono48k.f32")
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=10:c=pink:seed=5:a=0.3", "-ar", "48000", "-ac", "1",
               "-f", "f32le", "-c:a", "pcm_f32le", f32)
        converted = os.path.join(self.tmp, "mono48k.expected.s16")
        subprocess.run([CONVERT, "f32", "48000", "1", f32, converted], check=True)
        for label, command, reference in (
                ("f32-48k-mono", f"stream:f32:48000:1:{f32}:17", converted),
                ("s16-44k-stereo", f"stream:s16:44100:2:{self.s16}:23", self.wav)):
            with self.subTest(label):
                lines, out = self.drive([command, "wait-end:60", "sleep:1.5", "stop"])
                self.assertIn("drain result 0", lines)
                self.assertEqual(events(lines, 40), [], "the writer kept up: no underrun")
                self.compare(reference, out, label)

    def test_a_writer_that_stalls_leaves_silence_there_and_the_rest_bit_exact(self):
        stall_at = 4 * RATE
        lines, out = self.drive([f"stream:s16:44100:2:{self.s16}:29:{stall_at}:3000", "wait-end:60", "sleep:1.5",
                                 "stop"])
        self.assertIn(f"stall {stall_at}", lines)
        started, ended = events(lines, 40), events(lines, 41)
        self.assertEqual(len(started), 1, lines)
        self.assertEqual(len(ended), 1, lines)
        silence = int(ended[0][0])
        print(f"a 3 s stall with a 2 s buffer: {silence} frames of silence ({silence / RATE:.3f} s), "
              f"from {started[0][1]} ms of the stream")
        # The buffer held 2 s of the 3: about one second of silence.
        self.assertGreater(silence, 0.5 * RATE)
        self.assertLess(silence, 1.5 * RATE)
        with open(self.s16, "rb") as f:
            src = f.read()
        expected = os.path.join(self.tmp, "stall.expected.s16")
        with open(expected, "wb") as f:
            f.write(src[:stall_at * 4] + bytes(silence * 4) + src[stall_at * 4:])
        self.compare(expected, out, "stall")

    def test_a_stream_paused_and_resumed_loses_nothing(self):
        lines, out = self.drive([f"stream:s16:44100:2:{self.s16}:31", "sleep:4", "pause", "sleep:1", "resume",
                                 "sleep:3", "pause", "sleep:0.5", "resume", "wait-end:60", "sleep:1.5", "stop"])
        with open(self.s16, "rb") as f:
            src = f.read()
        played = []
        for a, b in pieces(out):
            k = place(src, out, a, b)
            if k is None:
                continue  # the receiver's own dither before the stream; the coverage below sees a loss
            n = (b - a) // 4
            self.assertEqual(out[a:b], src[k * 4:(k + n) * 4], f"the piece from source frame {k}")
            played.append((k, k + n))
        print(f"pieces played (source frames): {played}")
        self.assertEqual(len(played), 3, played)
        self.assertEqual(played[0][0], 0)
        self.assertEqual(played[-1][1], len(src) // 4)
        for (_, end), (start, _) in zip(played, played[1:]):
            # Resumed at the frame the speaker was playing: nothing skipped, and
            # what repeats is at most what the receiver's buffer held.
            self.assertLessEqual(start, end)
            self.assertLessEqual(end - start, (BUFFER_S + 0.05) * RATE)

    def test_zelcast_play_plays_raw_pcm_from_standard_input(self):
        f32 = os.path.join(self.tmp, "stdin.f32")
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=6:c=pink:seed=9:a=0.3", "-ar", "48000", "-ac", "1",
               "-f", "f32le", "-c:a", "pcm_f32le", f32)
        converted = os.path.join(self.tmp, "stdin.expected.s16")
        subprocess.run([CONVERT, "f32", "48000", "1", f32, converted], check=True)
        with open(f32, "rb") as f:
            pcm = f.read()
        rx = self.receiver()
        done = rx.run([PLAY, "--format", "f32le", "--rate", "48000", "--channels", "1", "127.0.0.1", "-"],
                      input=pcm, capture_output=True, timeout=120)
        rx.stop()
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        self.compare(converted, rx.output(), "stdin-f32")

    # --- descriptors -------------------------------------------------------------------

    def test_descriptors_play_bit_exact_and_seek_exactly(self):
        target_ms = 5000
        target = target_ms * RATE // 1000
        for name, codec, ext, tolerance in FORMATS:
            if ext not in ("mp3", "flac", "ogg") or name == "mp3-vbr":
                continue
            with self.subTest(name):
                path = os.path.join(self.tmp, f"fd.{ext}")
                ffmpeg("-i", self.wav, *codec, path)
                ref = linear_decode(path)
                refpath = os.path.join(self.tmp, f"fd-{ext}.s16")
                with open(refpath, "wb") as f:
                    f.write(ref)
                _, out = self.drive([f"playfd:{path}", "wait-end:60", "sleep:1.5", "stop"])
                self.compare(refpath, out, f"fd-{name}")
                _, out = self.drive([f"playfd:{path}", "sleep:2", f"seekms:{target_ms}", "sleep:3", "stop"])
                ps = [p for p in pieces(out) if (p[1] - p[0]) // 4 > 20000]
                k = place(ref, out, *ps[-1])
                print(f"{name} from a descriptor, seek to {target}: plays from {k}")
                self.assertIsNotNone(k)
                self.assertLessEqual(abs(k - target), tolerance)

    def test_a_pipe_descriptor_plays_to_its_end(self):
        flac = os.path.join(self.tmp, "pipe.flac")
        ffmpeg("-i", self.wav, "-c:a", "flac", flac)
        lines, out = self.drive([f"playpipe:{flac}", "wait-end:60", "sleep:1.5", "stop"])
        self.assertIn("event 5 stopped 127.0.0.1", lines)
        self.compare(self.wav, out, "pipe")


def run_tests():
    reason = receiver.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(receiver.SKIP)
    if shutil.which("ffmpeg") is None:
        print("skipped: ffmpeg is not installed")
        sys.exit(receiver.SKIP)
    for tool, name in ((DRIVER, "ZEL_E2E_DRIVER"), (CONVERT, "ZEL_E2E_CONVERT"), (COMPARE, "ZEL_PCM_COMPARE"),
                       (PLAY, "ZELCAST_PLAY")):
        if not tool or not os.access(tool, os.X_OK):
            print(f"{name} does not name the tool (run through ctest)")
            sys.exit(2)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    run_tests()
