#!/usr/bin/env python3
"""End to end: speakers playing one source as a group of the library, in step.

Receivers configured alike share one namespace (tests/e2e/receiver.py,
share_netns), each writing what it plays through a small pipe into
zelcast-sync-reader, which stamps every block with CLOCK_MONOTONIC; the
group is driven by `zelcast-e2e-multi --group` with a command script; the
sender's sync packets are captured on the namespace's loopback; the analysis
is syncmeasure.py's. Every output is first checked bit-exact (from its 10th
packet, or inside each piece it played after a pause, a seek or a late
join), then the receivers' offsets against member 0:
- two speakers, 60 s, and four, 30 s: median offset under 1 ms, and so
  the median of every second, that of every tenth of a second under 5 ms;
  every member's sync packets on one steady timeline (within 0.1 ms);
- pause 2 s, resume, seek to 30 s: the same in each piece played;
- a speaker added 10 s into the stream: in step within 1 ms from its first
  audible frame, every second of it;
- a speaker killed at 20 s: it leaves the group (event 8), the others play
  bit-exact to the end, in step;
- speakers with a latency setting of their own (+100 ms): the member offset
  given to the group brings one in step; one without it plays 100 ms late
  (the sender cannot see the setting).

Without the group in the library, zelcast-play refuses several speakers
with a message saying why.

Exit status 77: the machine cannot run receivers, or every case asked for
was skipped (the group's while the library has none). Tools from ctest's environment: ZEL_E2E_MULTI,
ZEL_SYNC_READER, ZEL_PCM_COMPARE."""

import os
import statistics
import shutil
import subprocess
import sys
import tempfile
import time
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procio  # noqa: E402
import receiver  # noqa: E402
import syncmeasure as sm  # noqa: E402
from sync_method_test import noise_source  # noqa: E402

MULTI = os.environ.get("ZEL_E2E_MULTI", "")
PLAY = os.environ.get("ZELCAST_PLAY", "")
READER = os.environ.get("ZEL_SYNC_READER", "")
COMPARE = os.environ.get("ZEL_PCM_COMPARE", "")

IN_STEP_MEDIAN_US = 1000.0   # the bound on the median offset, also of every second
IN_STEP_MAX_US = 5000.0      # ... and on the largest, stamp against fit
SYNC_LINE_US = 100.0         # a group's syncs off one steady timeline
LATENCY_SETTING = 0.1        # a receiver's own latency offset, seconds


class GroupRun(procio.ProcessLines):
    """The group driver inside the first receiver's namespace, its lines read
    as they come."""

    def __init__(self, rxs, source, commands, options=()):
        targets = [f"127.0.0.1:{rx.port}" for rx in rxs]
        proc = rxs[0].popen([MULTI, "--group", "--alac", *options, source, *targets, "--", *commands],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        super().__init__(proc)

    def wait_line(self, prefix, timeout):
        hit = self.wait(lambda line: line.startswith(prefix), timeout)
        return hit[0] if hit else None

    def events(self, code):
        """The member indexes of the group's events of `code`."""
        out = []
        for line in self.texts():
            words = line.split()
            if len(words) >= 3 and words[0] == "event" and words[1] == str(code):
                out.append(int(words[2]))
        return out


def segments(track, gap_s=0.5):
    """The pieces of a tracked output that play the source continuously: its
    pairs split where the source frame jumps by more than two packets or the
    stamps pause for more than `gap_s`. Each piece has `pairs` and `fit` like
    a syncmeasure.Track, for offset_report and pointwise. (The analysis's
    own segments, where syncmeasure.py has them, take its place.)"""
    if hasattr(sm, "segments"):
        return sm.segments(track)
    pieces, run = [], []
    for k, t in track.pairs:
        if run and (abs(k - run[-1][0]) > 2 * sm.PACKET or t - run[-1][1] > gap_s * 1e9):
            pieces.append(run)
            run = []
        run.append((k, t))
    if run:
        pieces.append(run)
    return [types.SimpleNamespace(name=f"{track.name}[{n}]", pairs=p, fit=sm.Fit(p))
            for n, p in enumerate(pieces) if len(p) >= 50]


def tracked(source_pcm, rx):
    """A Track of an output that may start anywhere in the source or jump:
    its pairs are found by content (syncmeasure.tracked_pairs) without the
    alignment at the source's 10th packet."""
    t = sm.Track.__new__(sm.Track)
    t.name = rx.name
    with open(rx.output_path, "rb") as f:
        t.output = f.read()
    t.header, t.records = sm.read_stamps(rx.stamps_path)
    t.source_frames = len(source_pcm) // sm.FRAME_BYTES
    t.lead = None
    t.pairs = sm.tracked_pairs(source_pcm, t.output, t.records)
    if len(t.pairs) < 2:
        raise AssertionError(f"{rx.name}: the source is not found in the output")
    t.fit = sm.Fit(t.pairs)
    return t


class Group(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-group-")
        cls._sources = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def source(self, seconds):
        if seconds not in self._sources:
            self._sources[seconds] = noise_source(os.path.join(self.tmp, f"noise-{seconds}.wav"), seconds)
        return self._sources[seconds]

    def start_receivers(self, count, settings=None):
        """count receivers in one namespace (settings: {index: {name: value}}),
        stopped at cleanup, newest first."""
        rxs = []
        for i in range(count):
            rx = receiver.Receiver(name=f"zelcast-group-{i}", port=receiver.RTSP_PORT + i,
                                   udp_port_base=receiver.UDP_PORT_BASE + 100 * i, stamp_reader=READER,
                                   share_netns=rxs[0] if rxs else None, keep_workdir=True,
                                   settings=(settings or {}).get(i))
            rx.start()
            rxs.append(rx)
            self.addCleanup(shutil.rmtree, rx.workdir, True)
            self.addCleanup(rx.stop)
        return rxs

    def play(self, rxs, source, commands, options=(), during=None, timeout=300):
        """Runs the group driver with the sync packets captured; `during(run)`
        runs while it plays. Stops the receivers (their readers flush) and
        returns (driver run, capture)."""
        cap = sm.Capture(rxs[0])
        run = GroupRun(rxs, source, commands, options)
        try:
            if during:
                during(run)
            code = run.finish(timeout)
        finally:
            if run.proc.poll() is None:
                run.proc.kill()
                run.proc.wait()
            cap.stop()
            run.proc.stdout.close()
        for rx in reversed(rxs):
            rx.stop()
        text = "\n".join(run.texts())
        self.assertEqual(code, 0, f"the group driver failed:\n{text[-3000:]}")
        print(text)
        return run, cap

    def assert_bit_exact(self, rx, source, start=None):
        args = [COMPARE] + (["--start", str(start)] if start is not None else []) + [source, rx.output_path]
        r = subprocess.run(args, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, f"{rx.name} not bit-exact: {r.stdout}{r.stderr}")

    def assert_pieces_exact(self, source_pcm, track, pieces):
        """Inside each piece (its first stamped frame to its last) the output
        holds the source's frames in one run, unchanged. Each piece is looked
        for after the one before: a resume may play again a little of what
        was played before the pause."""
        fb = sm.FRAME_BYTES
        at = 0
        for p in pieces:
            first, last = p.pairs[0][0] + 1, p.pairs[-1][0]
            probe = source_pcm[first * fb:(first + sm.PACKET) * fb]
            at = track.output.find(probe, at)
            while at >= 0 and at % fb:
                at = track.output.find(probe, at + 1)
            self.assertGreaterEqual(at, 0, f"{p.name}: frame {first} not in the output")
            n = (last - first + 1) * fb
            if track.output[at:at + n] != source_pcm[first * fb:first * fb + n]:
                bad = next(i for i in range(0, n, fb) if track.output[at + i:at + i + fb] !=
                           source_pcm[first * fb + i:first * fb + i + fb]) // fb
                self.fail(f"{p.name}: frames {first}-{last} differ from the source from frame {first + bad}")
            at += n

    def assert_in_step(self, b, a, what=""):
        """b against a: the median offset and that of every second under
        1 ms, that of every tenth of a second under 5 ms (the largest offset
        the stamps can tell). Single stamps are printed, not bounded: each
        receiver writes on its own wake-up grid (about 5.4 ms apart) and is
        now and then woken late on a loaded machine, so two stamps of one
        frame differ by up to a whole grid step (5.4-5.6 ms measured with
        the group) and a stamp against the other's fitted line by up to half
        of one, plus such a late wake-up (once 6.3 ms in a 30 s run).

        The medians compare the two receivers' stamps of the same frames,
        not one receiver against the other's fitted line: fed by one sender
        on one exact timeline, both receivers' stamps share a wave of about
        +-1 ms around a straight line (their output grids beat with the
        sender's regular packet bursts alike), which that comparison would
        count as an offset although the two play together."""
        r = sm.offset_report(b, a)
        r["median"] = statistics.median(r["pointwise"])
        same = [abs(x) for x in r["pointwise"]]
        seconds = [abs(w) for w in sm.pointwise_stability(b, a, window_s=1)]
        tenths = [abs(w) for w in sm.pointwise_stability(b, a, window_s=0.1)]
        print(f"{what}{b.name} behind {a.name}: median {r['median'] / 1e3:.3f} ms, drift {r['drift_ppm']:.2f} ppm; "
              f"largest median of a second {max(seconds) / 1e3:.3f} ms, of a tenth {max(tenths) / 1e3:.3f} ms; "
              f"stamps against the fit: max {r['max_abs'] / 1e3:.3f} ms, p99 {r['p99_abs'] / 1e3:.3f} ms; "
              f"stamp to stamp ({len(same)} frames): max {max(same, default=0) / 1e3:.3f} ms")
        self.assertGreater(r["count"], 100, f"{b.name} and {a.name} share too few stamped frames")
        self.assertLess(abs(r["median"]), IN_STEP_MEDIAN_US, f"{b.name} behind {a.name}")
        self.assertLess(max(seconds), IN_STEP_MEDIAN_US, f"{b.name} behind {a.name}, in a second")
        self.assertLess(max(tenths), IN_STEP_MAX_US, f"{b.name} behind {a.name}, in a tenth of a second")
        return r

    def assert_syncs_on_one_line(self, cap, rx):
        syncs, first_rtp = cap.for_range(rx.udp_port_base)
        self.assertGreater(len(syncs), 5, f"{rx.name}: too few sync packets captured")
        self.assertIsNotNone(first_rtp, f"{rx.name}: no audio packet captured")
        jitter = [abs(x) for x in sm.sync_jitter(syncs[:-1])]  # the last one may follow the end
        worst = max(range(len(jitter)), key=jitter.__getitem__)
        print(f"{rx.name}: {len(syncs)} syncs, off a steady timeline by at most {jitter[worst]:.1f} us "
              f"(sync {worst}; the median {sorted(jitter)[len(jitter) // 2]:.1f} us)")
        self.assertLess(jitter[worst], SYNC_LINE_US, f"{rx.name}: sync {worst} is off the others' timeline")

    def in_step_from_the_start(self, count, seconds):
        source = self.source(seconds)
        rxs = self.start_receivers(count)
        _, cap = self.play(rxs, source, ["play", "wait-end"])
        src = sm.pcm_of_wav(source)
        for rx in rxs:
            self.assert_bit_exact(rx, source)
        tracks = [sm.Track(src, rx.output_path, rx.stamps_path, name=rx.name) for rx in rxs]
        for t in tracks[1:]:
            self.assert_in_step(t, tracks[0])
        for rx in rxs:
            self.assert_syncs_on_one_line(cap, rx)

    def test_two_speakers_play_sixty_seconds_in_step(self):
        self.in_step_from_the_start(2, 60)

    def test_four_speakers_play_in_step(self):
        self.in_step_from_the_start(4, 60)

    def test_pause_resume_and_seek_keep_the_speakers_in_step(self):
        source = self.source(45)
        rxs = self.start_receivers(2)
        self.play(rxs, source, ["play", "sleep:8", "pause", "sleep:2", "resume", "sleep:6", "seek:30", "wait-end"])
        src = sm.pcm_of_wav(source)
        tracks = [tracked(src, rx) for rx in rxs]
        pieces = [segments(t) for t in tracks]
        for t, ps in zip(tracks, pieces):
            print(f"{t.name}: pieces " + ", ".join(f"frames {p.fit.first}-{p.fit.last}" for p in ps))
            # Before the pause, after the resume, after the seek.
            self.assertEqual(len(ps), 3, f"{t.name}: not three pieces played")
            self.assertAlmostEqual(ps[2].fit.first / sm.RATE, 30.0, delta=1.0, msg=f"{t.name}: the seek's piece")
            self.assertGreater(ps[2].fit.last / sm.RATE, 44.0, f"{t.name}: the end was not played")
            self.assert_pieces_exact(src, t, ps)
        for n, (pb, pa) in enumerate(zip(pieces[1], pieces[0])):
            self.assert_in_step(pb, pa, f"piece {n}: ")

    def test_a_speaker_added_while_playing_is_in_step_from_its_first_frame(self):
        source = self.source(30)
        rxs = self.start_receivers(3)
        run, cap = self.play(rxs, source, ["play", "sleep:10", "add:2", "wait-end"], ["--late", "2"])
        self.assertEqual(run.events(9), [2], "no joined event for the added speaker")
        src = sm.pcm_of_wav(source)
        for rx in rxs[:2]:
            self.assert_bit_exact(rx, source)
        a, b = (sm.Track(src, rx.output_path, rx.stamps_path, name=rx.name) for rx in rxs[:2])
        c = tracked(src, rxs[2])
        joined = c.pairs[0][0] / sm.RATE
        print(f"{c.name} plays from {joined:.2f} s of the source")
        self.assertGreater(joined, 9.0)
        self.assertLess(joined, 20.0)
        self.assert_bit_exact(rxs[2], source, start=c.pairs[0][0] + 1)
        self.assert_in_step(b, a)
        self.assert_in_step(c, a)  # every second of it too
        for rx in rxs:
            self.assert_syncs_on_one_line(cap, rx)

    def test_a_killed_speaker_leaves_and_the_others_play_on(self):
        source = self.source(30)
        rxs = self.start_receivers(3)
        killed = {}

        def kill_at_twenty(run):
            started = run.wait_line("play result 0", 30)
            self.assertIsNotNone(started, "the group did not start")
            time.sleep(max(0.0, started + 20 - time.monotonic()))
            rxs[1].kill_receiver()
            killed["at"] = time.monotonic()
            left = run.wait_line("event 8 1 ", 30)
            self.assertIsNotNone(left, "no left event for the killed speaker")
            killed["noticed_s"] = left - killed["at"]

        self.play(rxs, source, ["play", "wait-left:1:60", "wait-end"], during=kill_at_twenty)
        print(f"the killed speaker left the group {killed['noticed_s']:.2f} s after its end")
        src = sm.pcm_of_wav(source)
        for rx in (rxs[0], rxs[2]):
            self.assert_bit_exact(rx, source)
        a, c = (sm.Track(src, rx.output_path, rx.stamps_path, name=rx.name) for rx in (rxs[0], rxs[2]))
        self.assert_in_step(c, a)

    def test_zelcast_play_plays_to_speakers_given_together_and_apart(self):
        if not PLAY:
            self.skipTest("zelcast-play is not built")
        source = self.source(20)
        rxs = self.start_receivers(3)
        cap = sm.Capture(rxs[0])
        try:
            # Two comma-separated, one more on its own, and one where nothing
            # answers (left out): one group of three.
            targets = [f"127.0.0.1:{rxs[0].port},127.0.0.1:{rxs[1].port}", f"127.0.0.1:{rxs[2].port}",
                       f"127.0.0.1:{rxs[2].port + 10}"]
            done = rxs[0].run([PLAY, "--alac", "--log", "warning", *targets, source], capture_output=True,
                              text=True, timeout=120)
        finally:
            cap.stop()
        for rx in reversed(rxs):
            rx.stop()
        print(done.stderr[-2000:])
        # Played to its end on three, but not on every speaker given: exit 4,
        # and the one left out is named again at the end.
        unreachable = f"127.0.0.1:{rxs[2].port + 10}"
        self.assertEqual(done.returncode, 4, done.stderr[-2000:])
        self.assertIn(f"connect to {unreachable}", done.stderr)
        self.assertIn("left out", done.stderr)
        self.assertIn("to 3 speakers", done.stderr)
        self.assertIn("to its end on 3 speakers", done.stderr)
        self.assertIn(f"not played on 1 of 4 speakers: {unreachable} (", done.stderr.splitlines()[-1])
        src = sm.pcm_of_wav(source)
        for rx in rxs:
            self.assert_bit_exact(rx, source)
        tracks = [sm.Track(src, rx.output_path, rx.stamps_path, name=rx.name) for rx in rxs]
        for t in tracks[1:]:
            self.assert_in_step(t, tracks[0])

    def test_a_member_offset_makes_up_for_a_speakers_own_latency(self):
        source = self.source(20)
        late = {"audio_backend_latency_offset_in_seconds": LATENCY_SETTING}
        rxs = self.start_receivers(3, settings={1: late, 2: late})
        self.play(rxs, source, [f"offset:1:{int(LATENCY_SETTING * 1e6)}", "play", "wait-end"])
        src = sm.pcm_of_wav(source)
        for rx in rxs:
            self.assert_bit_exact(rx, source)
        a, b, c = (sm.Track(src, rx.output_path, rx.stamps_path, name=rx.name) for rx in rxs)
        self.assert_in_step(b, a, "with the member offset: ")
        without = sm.offset_report(c, a)["median"]
        print(f"without the member offset: {c.name} {without / 1e3:.3f} ms behind {a.name}")
        self.assertAlmostEqual(without, LATENCY_SETTING * 1e6, delta=2000)


def run_tests():
    reason = receiver.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(receiver.SKIP)
    if shutil.which("ffmpeg") is None:
        print("skipped: ffmpeg is not installed")
        sys.exit(receiver.SKIP)
    for tool, name in ((MULTI, "ZEL_E2E_MULTI"), (READER, "ZEL_SYNC_READER"), (COMPARE, "ZEL_PCM_COMPARE")):
        if not tool or not os.access(tool, os.X_OK):
            print(f"{name} does not name the tool (run through ctest)")
            sys.exit(2)
    # Every case that ran skipped: the script as a whole is skipped.
    result = unittest.main(verbosity=2, exit=False).result
    if result.wasSuccessful() and (result.testsRun == 0 or len(result.skipped) >= result.testsRun):
        sys.exit(receiver.SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    run_tests()
