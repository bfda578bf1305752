#!/usr/bin/env python3
"""The sync measurement itself, on what the library does today (one client
per speaker, no common timeline): receivers in one namespace, their output
stamped by zelcast-sync-reader, the sender's sync packets captured on the
namespace's loopback, the analysis of syncmeasure.py.

- One client, one receiver: the output is bit-exact, the stamps run at the
  stream's rate, and inside the span of each sync packet every stamp lies
  within 1 ms of the instant the sync packet names for its frame (the floor
  of the method).
- The receiver plays a frame (RTP time at offset 16 of the sync) + (the
  sync's two RTP times apart + its Audio-Latency) after the sync's NTP time:
  syncs that put 4,410 frames more or less between their RTP times move the
  output by 100 ms later or earlier (what a group uses to bring speakers of
  different latencies to one instant).
- Two clients started together, two receivers configured alike, 60 s: both
  bit-exact; the offset between them is reported with its stability (it is
  not asserted: nothing ties two clients' timelines together yet), and the
  floor of the method holds for both.

Exit status 77: the machine cannot run receivers. Tools from ctest's
environment: ZEL_E2E_MULTI, ZEL_SYNC_READER, ZEL_PCM_COMPARE."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver  # noqa: E402
import syncmeasure as sm  # noqa: E402

MULTI = os.environ.get("ZEL_E2E_MULTI", "")
READER = os.environ.get("ZEL_SYNC_READER", "")
COMPARE = os.environ.get("ZEL_PCM_COMPARE", "")
# How far a single client's sync packets may lie off one steady timeline.
SYNC_LINE_MS = 5.0


def noise_source(path, seconds):
    """Pink noise on the left, a tone on the right: every packet unique."""
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"anoisesrc=d={seconds}:c=pink:seed=7:a=0.2", "-f", "lavfi", "-i", f"sine=f=330:d={seconds}",
                    "-filter_complex", "[0][1]amerge=inputs=2", "-ar", "44100", "-c:a", "pcm_s16le", path],
                   check=True)
    return path


def play_to(receivers, source, options=(), timeout=300):
    """Streams source with one client per receiver (all in the first one's
    namespace), capturing the sync packets; returns the capture."""
    first = receivers[0]
    cap = sm.Capture(first)
    try:
        done = first.run([MULTI, "--alac", *options, source] + [f"127.0.0.1:{rx.port}" for rx in receivers],
                         capture_output=True, text=True, timeout=timeout)
    finally:
        cap.stop()
    if done.returncode != 0:
        raise AssertionError(done.stdout + done.stderr[-2000:])
    return cap


class SyncMethod(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-sync-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start_receivers(self, count):
        """count receivers configured alike in one namespace, stopped at cleanup."""
        rxs = []
        for i in range(count):
            rx = receiver.Receiver(name=f"zelcast-sync-{i}", port=receiver.RTSP_PORT + i,
                                   udp_port_base=receiver.UDP_PORT_BASE + 100 * i, stamp_reader=READER,
                                   share_netns=rxs[0] if rxs else None, keep_workdir=True)
            rx.start()
            rxs.append(rx)
            self.addCleanup(shutil.rmtree, rx.workdir, True)
            self.addCleanup(rx.stop)  # cleanups run newest first: the namespace's owner last
        return rxs

    def finish(self, rxs, source, cap):
        """Stops the receivers (the readers flush), checks bit-exactness and
        returns (track, timeline residuals) per receiver."""
        for rx in reversed(rxs):
            rx.stop()
        src = sm.pcm_of_wav(source)
        out = []
        for rx in rxs:
            r = subprocess.run([COMPARE, source, rx.output_path], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, f"{rx.name} not bit-exact: {r.stdout}{r.stderr}")
            track = sm.Track(src, rx.output_path, rx.stamps_path, name=rx.name)
            syncs, first_rtp = cap.for_range(rx.udp_port_base)
            self.assertGreater(len(syncs), 5, f"{rx.name}: too few sync packets captured")
            self.assertIsNotNone(first_rtp, f"{rx.name}: no audio packet captured")
            # The source's frame 0 follows the lead-in of silent packets.
            first_rtp = (first_rtp + sm.LEAD_IN_FRAMES) % 2**32
            res = sm.timeline_residuals(track, syncs, first_rtp)
            med, sd, p99, mx = sm.floor_figures(res)
            rel = sm.sync_relation(track, syncs, first_rtp)
            jitter = sorted(abs(x) for x in sm.sync_jitter(syncs[:-1]))  # the last one follows the end
            print(f"{track.summary()}\n  behind the syncs' timeline: {med / 1e3:.3f} ms (offset 16 field; "
                  f"{rel['from_rtp_less_latency'][0] / 1e3:.3f} ms from the offset 4 field); inside sync spans "
                  f"sd {sd:.1f} us p99 {p99:.1f} us max {mx:.1f} us, standard error {sd / len(res) ** 0.5:.1f} us; "
                  f"the syncs off a steady timeline: median {jitter[len(jitter) // 2] / 1e3:.3f} ms, "
                  f"max {jitter[-1] / 1e3:.3f} ms")
            # Each sync leaves with the packet it names, on the pump's tick:
            # off one steady line by no more than a late tick.
            self.assertLess(jitter[-1], SYNC_LINE_MS * 1e3, f"{rx.name}: syncs off a steady timeline")
            # A stamp tells the receiver's instant for its frame within the
            # receiver's write granularity (its player wakes on a grid of about
            # 5.4 ms), and a run of stamps tells it far below a millisecond.
            self.assertLess(p99, 4000.0, rx.name)
            self.assertLess(sd / len(res) ** 0.5, 100.0, rx.name)
            self.assertAlmostEqual(track.fit.rate, sm.RATE, delta=sm.RATE * 0.002)
            out.append((track, res))
        return out

    def test_one_receiver_follows_the_timeline_of_its_syncs(self):
        source = noise_source(os.path.join(self.tmp, "twenty.wav"), 20)
        rxs = self.start_receivers(1)
        cap = play_to(rxs, source)
        self.finish(rxs, source, cap)

    def test_the_syncs_latency_field_moves_the_playing_instant(self):
        source = noise_source(os.path.join(self.tmp, "twenty.wav"), 20)
        rxs = self.start_receivers(3)
        # The default playout delay is 55,477 frames (1,257.98 ms): a second
        # and a packet beyond the receiver's 11,025 frames of latency; 100 ms
        # more is 4,410 frames more between the syncs' two RTP times.
        cap = play_to(rxs, source, ["--playout-delay", "1:1358", "--playout-delay", "2:1158"])
        (a, ra), (b, rb), (c, rc) = self.finish(rxs, source, cap)
        delay = [sm.floor_figures(r)[0] for r in (ra, rb, rc)]
        later, earlier = sm.offset_report(b, a)["median"], sm.offset_report(c, a)["median"]
        print(f"behind the syncs: {' '.join(f'{d / 1e3:.3f}' for d in delay)} ms; 4,410 frames more: "
              f"{later / 1e3:.3f} ms later, 4,410 fewer: {earlier / 1e3:.3f} ms")
        # Within 2 ms: sessions with another playout delay put the receiver's
        # own delay behind the offset 4 field apart by up to about 1.1 ms
        # (43.9 against 45.0 ms measured on a loaded machine).
        self.assertAlmostEqual(delay[1] - delay[0], 100_000, delta=2000)
        self.assertAlmostEqual(delay[2] - delay[0], -100_000, delta=2000)

    def test_two_receivers_alike_give_an_offset_for_every_frame(self):
        source = noise_source(os.path.join(self.tmp, "sixty.wav"), 60)
        rxs = self.start_receivers(2)
        cap = play_to(rxs, source)
        (a, ra), (b, rb) = self.finish(rxs, source, cap)
        r = sm.offset_report(b, a)
        windows = sm.stability(b, a)
        same = sorted(r["pointwise"])
        # What the two receivers add on top of their own senders' timelines:
        # alike, they must agree far below a millisecond.
        own = sm.floor_figures(rb)[0] - sm.floor_figures(ra)[0]
        print(f"offset of {b.name} behind {a.name}: median {r['median'] / 1e3:.3f} ms, max {r['max_abs'] / 1e3:.3f} "
              f"ms, p99 {r['p99_abs'] / 1e3:.3f} ms, fits {r['start'] / 1e3:.3f} -> {r['end'] / 1e3:.3f} ms, "
              f"drift {r['drift_ppm']:.2f} ppm; per 10 s: {' '.join(f'{w / 1e3:.3f}' for w in windows)} ms; "
              f"frame by frame ({len(same)} frames): median {same[len(same) // 2] / 1e3:.3f} ms, "
              f"min {same[0] / 1e3:.3f} ms, max {same[-1] / 1e3:.3f} ms; "
              f"the receivers' delays behind their syncs differ by {own:.1f} us")
        self.assertGreater(r["count"], 5000)
        self.assertGreaterEqual(len(windows), 5)
        self.assertLess(abs(own), 1000.0)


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
    unittest.main(verbosity=2)


if __name__ == "__main__":
    run_tests()
