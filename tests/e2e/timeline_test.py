#!/usr/bin/env python3
"""End to end against a real receiver: the stream's one timeline, what the
speaker plays and when.

- Exact seek: each of WAV, FLAC, MP3 (constant and variable bit rate), Ogg
  Vorbis and AAC in MP4 is sought to ten targets while playing; the first
  frame the receiver plays after each seek is found in FFmpeg's own linear
  decode of the file and must be the target frame (within a frame for the
  lossless ones, one decoder frame for the lossy ones).
- Seamless pause: twenty pause/resume cycles at random instants, ALAC with
  AES; the receiver's output pieces, aligned with the source, neither repeat
  nor skip more than 10 ms at any cycle.
- Position and timestamp: the timestamp call against the receiver's stamped
  output (tests/e2e/syncmeasure.py) over 60 s, after a pause and after a
  seek; the position in ms monotonic while playing, frozen while paused, the
  target after a seek.
- Time to sound: from the play, seek and resume calls to the first frame
  the receiver plays of the source, the target, the resumed position.
- A short playout delay (0.5 s) plays bit-exact at 3 % loss.
- The progress sent to the speaker spans the frames sent, also for an MP3
  with encoder delay and padding.

How the receiver's stdout output maps to what a listener hears: it writes a
block when the block is due less its backend buffer length (BUFFER_S), which
a device would still hold and drop at a FLUSH. So the frame heard at a FLUSH
is the last frame written less BUFFER_S, and a frame is heard BUFFER_S plus
351 frames after the stamp of the read that ends with it (syncmeasure.py).

Exit status 77: the machine cannot run receivers. Tools from ctest's
environment: ZEL_E2E_DRIVER, ZEL_SYNC_READER, ZEL_PCM_COMPARE."""

import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver  # noqa: E402
import syncmeasure as sm  # noqa: E402
from interop_test import COMPARE, DRIVER, DriverRun, ffmpeg  # noqa: E402
from now_playing_test import frames as rtp_frames, progress_items  # noqa: E402

READER = os.environ.get("ZEL_SYNC_READER", "")
RATE = 44100
PACKET = 352
BUFFER_S = 0.2                    # the receiver's backend buffer (receiver.py's default)
BUFFER_FRAMES = int(BUFFER_S * RATE)
STAMP_LAG_FRAMES = PACKET - 1     # a stamp is written when its read's first frame is due
SILENCE = re.compile(rb"\x00{1024,}")  # 256 silent frames: a lead-in, never inside the noise sources

# The formats sought, with the most frames a first frame may be off: one
# frame for the lossless ones, one decoder frame for the lossy ones. The AAC
# has no noise substitution: its decoder fills such bands from a random
# state of its own, so a decode after a seek never matches a linear one.
FORMATS = [
    ("wav", ["-c:a", "pcm_s16le"], "wav", 1),
    ("flac", ["-c:a", "flac"], "flac", 1),
    ("mp3-cbr", ["-c:a", "libmp3lame", "-b:a", "192k"], "mp3", 1152),
    ("mp3-vbr", ["-c:a", "libmp3lame", "-q:a", "2"], "mp3", 1152),
    ("ogg", ["-c:a", "libvorbis", "-q:a", "5"], "ogg", 2048),
    ("aac", ["-c:a", "aac", "-b:a", "192k", "-aac_pns", "0"], "m4a", 1024),
]


def noise_source(path, seconds, seed=7):
    """Pink noise on the left, a tone on the right: every window unique."""
    ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d={seconds}:c=pink:seed={seed}:a=0.2", "-f", "lavfi", "-i",
           f"sine=f=330:d={seconds}", "-filter_complex", "[0][1]amerge=inputs=2", "-ar", "44100",
           "-c:a", "pcm_s16le", path)
    return path


def linear_decode(path):
    """FFmpeg's own decode of the whole file from its start, s16le stereo."""
    return subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-f", "s16le", "-ac", "2",
                           "-ar", str(RATE), "-"], capture_output=True, check=True).stdout


def pieces(output):
    """The output split at its silences: [(first byte, end byte)], frame
    aligned, the receiver's own dither before the stream included."""
    out, prev = [], 0
    for m in SILENCE.finditer(output):
        s, e = m.start() - m.start() % 4, m.end() - m.end() % 4
        if s > prev:
            out.append((prev, s))
        prev = e
    end = len(output) - len(output) % 4
    if end > prev:
        out.append((prev, end))
    return out


def find_frame(source, window):
    """The source frame where `window` (bytes) is found, or None."""
    at = source.find(window)
    while at >= 0 and at % 4:
        at = source.find(window, at + 1)
    return None if at < 0 else at // 4


def place(source, output, first, end, probe=8192, width=64):
    """The source frame that output frame `first` plays, from a window
    `probe` frames into the piece (past a decoder's first frames after a
    seek, which may differ from a linear decode), or None."""
    frames = (end - first) // 4
    for at in (probe, frames // 2, 0):
        if at + width > frames:
            continue
        k = find_frame(source, output[first + at * 4:first + (at + width) * 4])
        if k is not None:
            return k - at
    return None


def parse_samples(lines):
    """The driver's "ts" lines: [(result, frame, nano_time, position ms)]."""
    return [tuple(int(v) for v in line.split()[1:]) for line in lines if line.startswith("ts ")]


def sample_phases(lines):
    """The "ts" samples of each sample command, in script order."""
    phases, cur = [], []
    for line in lines:
        if line.startswith("ts "):
            cur.append(tuple(int(v) for v in line.split()[1:]))
        elif line.startswith("sample:") and " result " in line:
            phases.append(cur)
            cur = []
    return phases


def call_times(lines):
    """{command: [(start ns, end ns)]} of the driver's "at" lines."""
    out = {}
    for line in lines:
        if line.startswith("at "):
            _, cmd, t0, t1 = line.split()
            out.setdefault(cmd, []).append((int(t0), int(t1)))
    return out


class Timeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-timeline-")
        cls._sources = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def source(self, seconds, seed=7):
        key = (seconds, seed)
        if key not in self._sources:
            self._sources[key] = noise_source(os.path.join(self.tmp, f"noise-{seconds}-{seed}.wav"), seconds, seed)
        return self._sources[key]

    def receiver(self, **kw):
        rx = receiver.Receiver(keep_workdir=True, buffer_seconds=BUFFER_S, **kw)
        rx.start()
        self.addCleanup(shutil.rmtree, rx.workdir, True)
        self.addCleanup(rx.stop)
        return rx

    def drive(self, rx, args, commands, timeout=240):
        """Runs the driver's script in rx to its end; returns its lines."""
        run = DriverRun(rx, args, commands)
        code = run.finish(timeout)
        run.proc.stdout.close()
        self.assertEqual(code, 0, "\n".join(run.lines[-40:]))
        return run.lines

    def stamped_run(self, wav, commands):
        """Plays the script to a receiver whose output is stamped; returns
        (the driver's lines, the source PCM, [(output piece's first source
        frame, its frame count, heard(k))]): heard(k) is when the piece's
        source frame k is heard (CLOCK_MONOTONIC ns), from the fit of its
        stamps."""
        rx = self.receiver(stamp_reader=READER)
        lines = self.drive(rx, ["--alac"], commands)
        rx.stop()
        src = sm.pcm_of_wav(wav)
        out = rx.output()
        _, records = sm.read_stamps(rx.stamps_path)
        segs = sm.segments(types.SimpleNamespace(name=rx.name, pairs=sm.tracked_pairs(src, out, records)))
        played = []
        for a, b in pieces(out):
            k = place(src, out, a, b)
            if k is None:
                continue
            n = (b - a) // 4
            fit = next((g.fit for g in segs if g.fit.first <= k + n // 2 <= g.fit.last), None)
            self.assertIsNotNone(fit, f"no stamps for the piece from source frame {k}")
            lag_ns = (STAMP_LAG_FRAMES + BUFFER_FRAMES) * 1e9 / RATE
            played.append((k, n, lambda f, fit=fit: fit.at(f) + lag_ns))
        return lines, src, played

    # --- exact seek ---------------------------------------------------------------

    def test_a_seek_plays_from_the_target_frame_in_every_format(self):
        wav = self.source(30)
        rnd = random.Random(23)
        targets = sorted(rnd.sample(range(1000, 27000), 10))
        rnd.shuffle(targets)  # backward and forward seeks alike
        files, runs = {}, {}
        for name, codec, ext, _ in FORMATS:
            path = os.path.join(self.tmp, f"seek-{name}.{ext}")
            ffmpeg("-i", wav, *codec, path)
            files[name] = path
        commands = lambda path: [f"play:{path}", "sleep:2.5"] + [c for t in targets for c in (f"seekms:{t}", "sleep:2.2")]
        # One receiver per format, side by side; every process started here.
        for name, _, _, _ in FORMATS:
            rx = self.receiver()
            runs[name] = (rx, DriverRun(rx, ["--alac"], commands(files[name]) + ["stop"]))
        worst = {}
        for name, _, _, bound in FORMATS:
            rx, run = runs[name]
            self.assertEqual(run.finish(120), 0, f"{name}: " + "\n".join(run.lines[-20:]))
            rx.stop()
            ref = linear_decode(files[name])
            out = rx.output()
            # Pieces that play the file: the first from 0, then one per seek.
            played = [(a, b, place(ref, out, a, b)) for a, b in pieces(out)]
            played = [p for p in played if p[2] is not None]
            self.assertEqual(len(played), len(targets) + 1, f"{name}: pieces {[(a // 4, b // 4, k) for a, b, k in played]}")
            offs = [k - t * RATE // 1000 for (_, _, k), t in zip(played[1:], targets)]
            worst[name] = max(abs(d) for d in offs)
            print(f"{name}: first frame after each seek minus the target frame: {offs}; from the start: "
                  f"{played[0][2]}")
            self.assertLessEqual(worst[name], bound, f"{name}: {offs}")
        print("most frames off per format: " + ", ".join(f"{n} {w}" for n, w in worst.items()))

    # --- seamless pause and resume -------------------------------------------------

    def test_twenty_pauses_and_resumes_neither_repeat_nor_skip(self):
        wav = self.source(60, seed=11)
        src = sm.pcm_of_wav(wav)
        rnd = random.Random(5)
        commands = [f"play:{wav}"]
        for _ in range(20):
            # Play long enough that each cycle is heard (about 1.4 s to sound).
            commands += [f"sleep:{rnd.uniform(1.6, 3.5):.3f}", "pause", f"sleep:{rnd.uniform(0.2, 1.0):.3f}", "resume"]
        commands += ["sleep:3", "stop"]
        rx = self.receiver()
        self.drive(rx, ["--alac", "--encrypt", rx.key_file()], commands)
        rx.stop()
        out = rx.output()
        played = []
        for a, b in pieces(out):
            k = place(src, out, a, b)
            if k is None:
                continue
            n = (b - a) // 4
            self.assertEqual(out[a:b], src[k * 4:(k + n) * 4], f"the piece at output frame {a // 4} is not the source")
            played.append((k, k + n))
        self.assertEqual(len(played), 21, played)
        self.assertEqual(played[0][0], 0)
        # At each FLUSH the receiver drops what it holds: the frame heard then
        # is the last written less its buffer.
        errors = [nxt[0] - max(cur[0], cur[1] - BUFFER_FRAMES) for cur, nxt in zip(played, played[1:])]
        print(f"frames skipped (+) or repeated (-) at each resume: {errors}; max |error| "
              f"{max(abs(e) for e in errors)} frames ({max(abs(e) for e in errors) / RATE * 1e3:.1f} ms)")
        for i, e in enumerate(errors):
            self.assertLessEqual(abs(e), RATE // 100, f"cycle {i}: {e} frames")

    # --- position and timestamp ------------------------------------------------------

    def timestamp_errors(self, samples, played):
        """[(nano_time, timestamp minus when the receiver plays its frame, ms)]
        of the samples taken while playing."""
        out = []
        for r, frame, nano, _ in samples:
            if r != 0:
                continue
            # A frame near a pause is written twice (the receiver's buffer
            # is dropped at the FLUSH): the playing nearest the timestamp.
            heard = [p[2](frame) for p in played if p[0] <= frame < p[0] + p[1]]
            self.assertTrue(heard, f"the timestamp's frame {frame} was not played")
            out.append((nano, min((nano - h for h in heard), key=abs) / 1e6))
        return out

    def test_the_timestamp_and_the_position_follow_what_the_receiver_plays(self):
        wav = self.source(100, seed=13)
        lines, src, played = self.stamped_run(wav, [
            f"play:{wav}", "sample:60:100", "pause", "sample:1.5:100", "resume", "sample:8:100",
            "seekms:80000", "sample:8:100", "stop"])
        playing, paused, resumed, sought = sample_phases(lines)
        self.assertEqual(len(played), 3, [(k, n) for k, n, _ in played])
        for name, phase in (("60 s from the start", playing), ("after the pause", resumed),
                            ("after the seek", sought)):
            errs = self.timestamp_errors(phase, played)
            self.assertGreater(len(errs), len(phase) * 0.8, f"{name}: too few samples while playing")
            windows = {}
            for nano, e in errs:
                windows.setdefault((nano - errs[0][0]) // 1_000_000_000, []).append(e)
            med = statistics.median(e for _, e in errs)
            worst = max(max(abs(e) for e in w) for w in windows.values())
            print(f"timestamp {name}: {len(errs)} samples, error median {med:.2f} ms, largest {worst:.2f} ms "
                  f"(negative: the timestamp names an earlier instant than the receiver's)")
            self.assertLess(abs(med), 5.0, name)
            self.assertLess(worst, 10.0, f"{name}: {[(n, round(e, 2)) for n, e in errs if abs(e) >= 10.0]}")
            # The position: monotonic while playing.
            pos = [p for r, _, _, p in phase if r == 0]
            self.assertEqual(pos, sorted(pos), f"{name}: the position went back")
        # Paused: frozen where the resume goes on, and the timestamp says so.
        self.assertTrue(all(r == 11 for r, _, _, _ in paused), paused[:3])
        frozen = {p for _, _, _, p in paused}
        self.assertEqual(len(frozen), 1, frozen)
        self.assertLessEqual(abs(frozen.pop() - played[1][0] * 1000 // RATE), 1)
        # After the seek: the target, held through the lead-in, then on from it.
        self.assertEqual(sought[0][3], 80000)
        self.assertEqual(played[2][0], 80 * RATE)
        self.assertGreater(sought[-1][3], 80000 + 5000)

    # --- time to sound -----------------------------------------------------------------

    def time_to_sound(self, delay_ms):
        """(play, seek, resume): ms from each call to the receiver playing
        the first frame that follows it."""
        wav = self.source(40, seed=17)
        commands = [f"delay:{delay_ms}", f"play:{wav}", "sleep:4", "seekms:20000", "sleep:4", "pause", "sleep:1",
                    "resume", "sleep:4", "stop"]
        lines, _, played = self.stamped_run(wav, commands)
        self.assertEqual(len(played), 3, [(k, n) for k, n, _ in played])
        self.assertEqual([played[0][0], played[1][0]], [0, 20 * RATE])
        calls = call_times(lines)
        starts = [calls[f"play:{wav}"][0][0], calls["seekms:20000"][0][0], calls["resume"][0][0]]
        return [(p[2](p[0]) - t0) / 1e6 for p, t0 in zip(played, starts)]

    def test_time_to_sound_after_play_seek_and_resume(self):
        for delay in (0, 500):
            with self.subTest(delay_ms=delay):
                play, seek, resume = self.time_to_sound(delay)
                print(f"playout delay {delay or 'default'}: play -> first frame {play:.0f} ms, seek -> target "
                      f"{seek:.0f} ms, resume -> first frame {resume:.0f} ms")
                # The delay, the lead-in (128 ms) and the handshake or FLUSH.
                most = 3000 if delay == 0 else 2200
                for figure in (play, seek, resume):
                    self.assertGreater(figure, (delay or 1000) * 0.9)
                    self.assertLess(figure, most)

    # --- a short playout delay under loss ------------------------------------------------

    def test_a_half_second_playout_delay_plays_bit_exact_at_three_percent_loss(self):
        wav = self.source(20, seed=19)
        packets = len(sm.pcm_of_wav(wav)) // (PACKET * 4)
        rx = self.receiver()
        # The last packets arrive whole: a loss there is not repaired before
        # the source ends (another test covers it).
        rx.drop_audio(percent=3, first_packets=packets - 50)
        self.drive(rx, ["--alac"], ["delay:500", f"play:{wav}", "wait-end:60", "sleep:1.5", "stop"])
        dropped = rx.dropped()
        rx.stop()
        r = subprocess.run([COMPARE, "--start", "0", wav, rx.output_path], capture_output=True, text=True)
        print(f"playout delay 500 ms, {dropped} of {packets} packets dropped: {r.stdout.strip()}")
        self.assertGreater(dropped, packets * 0.01)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    # --- the progress sent to the speaker ----------------------------------------------

    def test_the_progress_spans_the_frames_sent(self):
        wav = self.source(8, seed=29)
        mp3 = os.path.join(self.tmp, "progress.mp3")
        ffmpeg("-i", wav, "-c:a", "libmp3lame", "-b:a", "128k", mp3)
        for path in (wav, mp3):
            with self.subTest(source=os.path.basename(path)):
                ref = linear_decode(path)
                rx = self.receiver(metadata=True)
                self.drive(rx, ["--alac"], [f"play:{path}", "wait-end:30", "sleep:1.5", "stop"])
                items = rx.wait_metadata(lambda its: len(progress_items(its)) >= 1, 5) or rx.metadata_items()
                rx.stop()
                out = rx.output()
                played = [(k, (b - a) // 4) for a, b in pieces(out) for k in [place(ref, out, a, b)] if k is not None]
                self.assertEqual(len(played), 1, played)
                start, current, end = progress_items(items)[0]
                sent = rtp_frames(start, end)
                print(f"{os.path.basename(path)}: progress end - start {sent} frames, the decode {len(ref) // 4}, "
                      f"played {played[0][1]} from frame {played[0][0]}")
                self.assertEqual(played[0], (0, len(ref) // 4))
                self.assertLessEqual(abs(sent - len(ref) // 4), PACKET)


def run_tests():
    reason = receiver.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(receiver.SKIP)
    if shutil.which("ffmpeg") is None:
        print("skipped: ffmpeg is not installed")
        sys.exit(receiver.SKIP)
    for tool, name in ((DRIVER, "ZEL_E2E_DRIVER"), (READER, "ZEL_SYNC_READER"), (COMPARE, "ZEL_PCM_COMPARE")):
        if not tool or not os.access(tool, os.X_OK):
            print(f"{name} does not name the tool (run through ctest)")
            sys.exit(2)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    run_tests()
