#!/usr/bin/env python3
"""syncmeasure.py on synthetic receivers with known timing: an output with a
lead-in and a muted start, stamped on a wake-up grid like the receiver's,
with a known offset between two of them; an output that jumps (a seek); sync
packets on and off a steady timeline. No receiver needed."""

import os
import random
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import syncmeasure as sm  # noqa: E402

FRAME_NS = 1e9 / sm.RATE
BLOCK = sm.PACKET * sm.FRAME_BYTES


def noise(frames, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(frames * sm.FRAME_BYTES))


def receiver_run(source, lead_frames, t0_ns, offset_ns=0, grid_ns=5_440_000, jump=None):
    """(output bytes, stamp records): silence for lead_frames, the source with
    its first 10 packets muted, written one packet at a time when due but
    only at wake-ups on a grid (like the receiver's player), read at once.
    jump=(at_frame, to_frame): the output goes on from another source frame."""
    out = bytearray(lead_frames * sm.FRAME_BYTES)
    src = bytearray(source)
    src[:sm.MUTED_PACKETS * BLOCK] = bytes(sm.MUTED_PACKETS * BLOCK)
    if jump:
        at, to = jump
        src = src[:at * 4] + bytearray(sm.MUTED_PACKETS * BLOCK) + src[(to + sm.MUTED_PACKETS * sm.PACKET) * 4:]
    out += src
    records = []
    for end in range(BLOCK, len(out) + 1, BLOCK):
        due = t0_ns + offset_ns + (end // 4 - sm.PACKET - lead_frames) * FRAME_NS
        woke = grid_ns * -(-due // grid_ns)  # the first wake-up at or after due
        records.append((end, int(woke)))
    return bytes(out), records


class SyncMeasure(unittest.TestCase):
    def setUp(self):
        self.source = noise(sm.RATE * 3, 1)
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def track(self, name, output, records, header="# realtime_ns 5000 monotonic_ns 1000 pipe_size 4096 block 4096",
              **kw):
        out, st = os.path.join(self.dir.name, name + ".pcm"), os.path.join(self.dir.name, name + ".txt")
        with open(out, "wb") as f:
            f.write(output)
        with open(st, "w") as f:
            f.write(header + "\n" + "".join(f"{o} {t}\n" for o, t in records))
        return sm.Track(self.source, out, st, name=name, **kw)

    def test_offset_between_two_receivers_is_found_to_a_few_microseconds(self):
        t0 = 10_000_000_000
        # name, lead frames of b, b's offset behind a (ns)
        cases = [("later by 300 us", 777, 300_000), ("earlier by 2.5 ms", 5000, -2_500_000),
                 ("together", 1234, 0)]
        a = self.track("a", *receiver_run(self.source, 2000, t0))
        self.assertEqual(a.lead, 2000)
        self.assertIn(a.pairs[0][0], range(sm.MUTED_PACKETS * sm.PACKET, (sm.MUTED_PACKETS + 1) * sm.PACKET))
        self.assertAlmostEqual(a.fit.rate, sm.RATE, delta=5)
        self.assertLess(a.fit.spread()[2], 5440)  # within the wake-up grid
        for name, lead, offset in cases:
            with self.subTest(name):
                b = self.track("b", *receiver_run(self.source, lead, t0, offset_ns=offset))
                r = sm.offset_report(b, a)
                self.assertAlmostEqual(r["median"], offset / 1e3, delta=100)
                self.assertAlmostEqual(r["start"], offset / 1e3, delta=100)
                self.assertAlmostEqual(r["drift_ppm"], 0, delta=200)  # 3 s on a 5.4 ms grid
                self.assertGreater(len(r["pointwise"]), 0.9 * len(a.pairs))
                self.assertLess(abs(sorted(r["pointwise"])[len(a.pairs) // 2] - offset / 1e3), 3000)
                self.assertTrue(all(abs(w - offset / 1e3) < 3000 for w in sm.stability(b, a, window_s=1)))

    def test_an_output_that_jumps_is_tracked_to_the_right_source_frames(self):
        output, records = receiver_run(self.source, 1500, 0, jump=(sm.RATE, 2 * sm.RATE))
        t = self.track("seek", output, records, tracked=True)
        frames = [k for k, _ in t.pairs]
        self.assertEqual(frames, sorted(frames))
        self.assertTrue(any(k < sm.RATE for k in frames))
        self.assertTrue(any(k >= 2 * sm.RATE for k in frames))
        self.assertFalse(any(sm.RATE <= k < 2 * sm.RATE for k in frames))
        for k, _ in t.pairs:  # every pair names the frame that ends its read
            at = output.find(self.source[(k - 15) * 4:(k + 1) * 4])
            self.assertGreaterEqual(at, 0)

    def test_the_delay_behind_the_syncs_and_their_jitter(self):
        # A receiver playing source frame k (RTP time 1000 + k) 1.25 s after
        # the instant its syncs name for it; syncs once a second, steady or
        # off by 16 ms every other one. A read is stamped when the first frame
        # of its block is due and names its last: 351 frames earlier.
        t0 = 7_000_000_000
        output, records = receiver_run(self.source, 3000, t0 + 1_250_000_000, grid_ns=1)
        t = self.track("syncs", output, records, header=f"# realtime_ns {t0} monotonic_ns {t0} pipe_size 4096")
        delay = 1_250_000 - 351 * 1e6 / sm.RATE
        for name, wobble in [("steady", lambda i: 0), ("wobbling", lambda i: (i % 2) * 704)]:
            with self.subTest(name):
                syncs = []
                for i in range(3 if name == "steady" else 4):
                    real = t0 + i * 1_000_000_000
                    rtp = 1000 + i * sm.RATE + wobble(i)
                    syncs.append((real - 1_000_000, rtp, rtp - 44452, real))
                res = sm.timeline_residuals(t, syncs, 1000)
                med, sd, p99, mx = sm.floor_figures(res)
                jitter = sm.sync_jitter(syncs)
                if name == "steady":
                    self.assertAlmostEqual(med, delay, delta=30)
                    self.assertLess(mx, 30)
                    self.assertTrue(all(abs(j) < 1 for j in jitter))
                    rel = sm.sync_relation(t, syncs, 1000)
                    self.assertAlmostEqual(rel["from_rtp"][0], delay, delta=30)
                    self.assertAlmostEqual(rel["from_rtp_less_latency"][0], delay - 44452 / sm.RATE * 1e6, delta=30)
                    self.assertAlmostEqual(rel["capture_minus_ntp"], -1000, delta=1)
                else:
                    self.assertGreater(max(abs(j) for j in jitter), 7_000)

    def test_a_source_missing_from_the_output_is_an_error(self):
        output, records = receiver_run(noise(sm.RATE, 2), 100, 0)
        with self.assertRaises(ValueError):
            self.track("other", output, records)


if __name__ == "__main__":
    unittest.main(verbosity=2)
