#!/usr/bin/env python3
"""End to end: the edges of a stream. Every source frame is heard from frame
0 after a start, a resume, a seek and a new source, in every mode; a start
whose first audio packet is lost, or whose first, second or third sync is
lost, still plays every frame on time; sources shorter than a second are heard whole,
and packets lost among the last ones of a source are resent like any other
(silence follows the source, so the receiver sees the gap).

ZEL_EDGES_RUNS sets how many starts lose their first audio packet (8 by
default, 100 for the full figure), ZEL_EDGES_SYNC_RUNS how many starts lose
each of the first three syncs (2 by default, 10 for the full figure);
ZEL_EDGES_WIDTH how many receivers play side by side (4). Exit status 77:
the machine cannot run receivers (not root)."""

import array
import os
import random
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver  # noqa: E402
from interop_test import (DRIVER, MODES, PACKET, PACKET_BYTES, PLAY, RATE, DriverRun, compare,  # noqa: E402
                          missing_packets, mixed_source, pcm_of_wav, play_in_receiver)

RUNS = int(os.environ.get("ZEL_EDGES_RUNS", "8"))
SYNC_RUNS = int(os.environ.get("ZEL_EDGES_SYNC_RUNS", "2"))
WIDTH = max(1, int(os.environ.get("ZEL_EDGES_WIDTH", "4")))
# Frames whose two samples are both silence or the receiver's dither of it.
QUIET = {0x00000000, 0x0000ffff, 0xffff0000, 0xffffffff}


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


def frames_of(pcm):
    a = array.array("I")
    a.frombytes(pcm[:len(pcm) // 4 * 4])
    if sys.byteorder != "little":
        a.byteswap()
    return a


def heard_pieces(sources, output_pcm):
    """The stretches of audio in the output (between silences of more than a
    few frames), each placed in one of the noise sources (PCM bytes): [(the
    source's index, first source frame, end source frame)]. A stretch that is
    not a source unchanged fails with where it differs."""
    out = frames_of(output_pcm)
    runs, start, quiet_run = [], None, 0
    for i, f in enumerate(out):
        if f in QUIET:
            quiet_run += 1
            if start is not None and quiet_run > 16:
                runs.append((start, i - quiet_run + 1))
                start = None
        else:
            if start is None:
                start = i
            quiet_run = 0
    if start is not None:
        runs.append((start, len(out) - quiet_run))
    pieces = []
    for a, b in runs:
        if b - a < PACKET:
            raise AssertionError(f"a stretch of {b - a} frames at output frame {a}: not the source")
        probe = output_pcm[a * 4:(a + PACKET) * 4]
        for which, source_pcm in enumerate(sources):
            at = source_pcm.find(probe)
            while at >= 0 and at % 4:
                at = source_pcm.find(probe, at + 1)
            if at >= 0:
                break
        else:
            raise AssertionError(f"the audio at output frame {a} is in no source")
        first = at // 4
        n = b - a
        if output_pcm[a * 4:b * 4] != source_pcm[first * 4:(first + n) * 4]:
            bad = next(k for k in range(n) if output_pcm[(a + k) * 4:(a + k + 1) * 4] !=
                       source_pcm[(first + k) * 4:(first + k + 1) * 4])
            raise AssertionError(f"the stretch from source frame {first} differs at source frame {first + bad}")
        pieces.append((which, first, first + n))
    return pieces


class Edges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-edges-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def play_dropping(self, args, source, payload_type, places, timeout=60):
        """zelcast-play with `args` in a receiver of its own that drops the
        packets of `payload_type` at `places`; returns (exit status and
        standard error, bit-exact, the comparer's report, packets dropped,
        the receiver's log, at the level that logs a first packet come too
        late)."""
        rx = receiver.Receiver(keep_workdir=True, log_verbosity=2)
        try:
            with rx:
                rx.drop_packets(payload_type, places)
                argv = [PLAY] + [rx.key_file() if a == "{key}" else a for a in args] + ["127.0.0.1", source]
                done = rx.run(argv, capture_output=True, text=True, timeout=timeout)
                time.sleep(0.5)
                dropped = rx.dropped_packets(payload_type)
            exact, report = compare(source, rx.output_path)
            return (done.returncode, done.stderr[-2000:]), exact, report, dropped, rx.log()
        finally:
            shutil.rmtree(rx.workdir, ignore_errors=True)

    def test_every_source_frame_is_heard_after_a_start_a_resume_a_seek_and_a_new_source_in_every_mode(self):
        wav = noise_source(os.path.join(self.tmp, "noise-12.wav"), 12, seed=12)
        second = noise_source(os.path.join(self.tmp, "noise-3.wav"), 3, seed=13)
        pcm, pcm2 = pcm_of_wav(wav), pcm_of_wav(second)
        seek_to = 8

        def one(name, args):
            with receiver.Receiver() as rx:
                driver_args = [rx.key_file() if a == "{key}" else a for a in args if a != "--key"]
                run = DriverRun(rx, driver_args, [f"play:{wav}", "sleep:3", "pause", "sleep:1", "resume", "sleep:2",
                                                  f"seek:{seek_to}", "wait-end:30", f"play:{second}", "sleep:6",
                                                  "stop"])
                try:
                    code = run.finish()
                finally:
                    run.proc.stdout.close()
                time.sleep(0.5)
                return code, "\n".join(run.lines), rx.output()

        for (name, _), result in zip(MODES, receiver.side_by_side(one, MODES, len(MODES))):
            with self.subTest(mode=name):
                if isinstance(result, BaseException):
                    raise result
                code, lines, out = result
                self.assertEqual(code, 0, lines)
                pieces = heard_pieces([pcm, pcm2], out)
                print(f"{name}: heard (source, first frame, end frame) {pieces}")
                self.assertEqual([p[0] for p in pieces], [0, 0, 0, 1], pieces)
                (_, s1, e1), (_, s2, e2), (_, s3, e3), (_, s4, e4) = pieces
                self.assertEqual(s1, 0, "the start")
                # The resume plays on from the frame heard when the pause
                # took effect; the receiver had written a little more to its
                # output (its backend buffer), which then comes again.
                self.assertLessEqual(s2, e1, "the resume skipped frames")
                self.assertGreater(s2, e1 - RATE // 2, "the resume went far back")
                self.assertEqual(s3, seek_to * RATE, "the seek")
                self.assertEqual(e3, len(pcm) // 4, "the end")
                self.assertEqual((s4, e4), (0, len(pcm2) // 4), "the second source")

    def check_runs(self, what, results, expect_dropped):
        failed = []
        for k, r in enumerate(results):
            if isinstance(r, BaseException):
                raise r
            (code, stderr), exact, report, dropped, log = r
            late = [line for line in log.splitlines() if "nanoseconds late" in line]
            if code != 0 or not exact or dropped != expect_dropped or late:
                failed.append(f"run {k}: exit {code}, {dropped} dropped, late: {late}\n{report}\n{stderr}")
        print(f"{what}: {len(results) - len(failed)} of {len(results)} bit-exact from frame 0 and on time")
        self.assertEqual(failed, [], "\n".join(failed))

    def test_starts_whose_first_audio_packet_is_lost_play_every_frame(self):
        wav = noise_source(os.path.join(self.tmp, "noise-2.wav"), 2, seed=2)
        items = [(MODES[k % len(MODES)][1], wav, receiver.AUDIO_TYPE, [0]) for k in range(RUNS)]
        self.check_runs("the first audio packet dropped", receiver.side_by_side(self.play_dropping, items, WIDTH), 1)

    def test_a_lost_first_second_or_third_sync_moves_no_start(self):
        # Long enough for the third sync to come while the source plays.
        wav = noise_source(os.path.join(self.tmp, "noise-4.wav"), 4, seed=4)
        for place in (0, 1, 2):
            with self.subTest(sync=place + 1):
                items = [(MODES[k % len(MODES)][1], wav, receiver.SYNC_TYPE, [place])
                         for k in range(SYNC_RUNS)]
                self.check_runs(f"sync {place + 1} dropped", receiver.side_by_side(self.play_dropping, items, WIDTH), 1)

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
    if reason or not PLAY or not DRIVER:
        print("skipped:", reason or "ZELCAST_PLAY or ZEL_E2E_DRIVER not set")
        sys.exit(77)
    unittest.main()
