#!/usr/bin/env python3
"""End to end against a real receiver, with the sender under stress: a stream
that crosses the sequence-number wrap while 3% of the first sends are lost
still plays bit-exact (and the log listener receives the resend lines at
debug level), and a player whose standard output and error go into a full
pipe that nobody reads still streams bit-exact and disconnects promptly,
also four at a time (ZEL_HOSTILE_RUNS runs, 4 by default).

The tools come from ctest's environment (ZELCAST_PLAY, ZEL_E2E_STREAM,
ZEL_PCM_COMPARE). Exit status 77: the machine cannot run receivers."""

import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver  # noqa: E402
from interop_test import COMPARE, PLAY, compare, mixed_source, run_tests  # noqa: E402

STREAM = os.environ.get("ZEL_E2E_STREAM", "")
# The source is about 12 s (1,480 packets); the wrap comes after 400 of them,
# so the thousand packets after it, where lookups once failed, are all played.
FIRST_SEQ = 65536 - 400
SOURCE_SECONDS = 11.5
LEAD_SECONDS = 1.6
# Runs of the full-pipe steps side by side (ZEL_HOSTILE_RUNS; 60 for the full figure).
STRESS_RUNS = int(os.environ.get("ZEL_HOSTILE_RUNS", "4"))


def full_pipe():
    """A pipe (read end, write end) whose buffer is full. It is filled through
    a description of its own, so the write end stays blocking: a writer that
    waits for room waits for ever."""
    r, w = os.pipe()
    fill = os.open(f"/proc/self/fd/{w}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(fill, b"x" * 4096)
    except BlockingIOError:
        pass
    os.close(fill)
    return r, w


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-e2e-hostile-")
        cls.wav = mixed_source(os.path.join(cls.tmp, "mixed.wav"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_output(self, rx, name):
        path = os.path.join(self.tmp, f"out-{name}.pcm")
        shutil.copy(rx.output_path, path)
        exact, report = compare(self.wav, path)
        print(f"{name}: {report.strip()}")
        self.assertTrue(exact, report)

    def test_a_stream_across_the_sequence_wrap_with_loss_is_bit_exact(self):
        with receiver.Receiver() as rx:
            rx.drop_audio(percent=3)
            done = rx.run([STREAM, "--alac", "--encrypt", rx.key_file(), "--first-seq", str(FIRST_SEQ),
                           "--log-listener", "127.0.0.1", str(rx.port), self.wav],
                          capture_output=True, text=True, timeout=120)
            time.sleep(0.5)
            dropped = rx.dropped()
            self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
            self.check_output(rx, "wrap")
        # Resends answered on both sides of the wrap, at debug level (4).
        resent = [int(first) for first in re.findall(r"^log 4 resend (\d+)-\d+ to 127\.0\.0\.1$", done.stdout,
                                                     re.M)]
        missing = re.findall(r"^log \d not found (\d+)$", done.stdout, re.M)
        disconnect_ms = int(re.search(r"^disconnect ms (\d+)$", done.stdout, re.M).group(1))
        after = [s for s in resent if s < 1000]
        print(f"wrap at packet 400, 3% loss: {dropped} dropped, {len(resent)} resend requests, "
              f"{len(after)} of them among the thousand packets after the wrap, not found: {missing}, "
              f"disconnect {disconnect_ms} ms")
        self.assertGreater(len(after), 0, "no loss after the wrap: the run shows nothing")
        self.assertEqual(missing, [])
        self.assertEqual(done.stderr, "", "the listener takes every line")

    def full_pipe_run(self, name):
        """zelcast-play at debug level, its standard output and error into a
        full pipe, 3% of the audio lost: returns (exit status, bit-exact, the
        comparer's report, packets dropped, seconds the player took, whether
        the pipe is still blocking)."""
        r, w = full_pipe()
        try:
            rx = receiver.Receiver(keep_workdir=True)
            try:
                with rx:
                    rx.drop_audio(percent=3)
                    start = time.monotonic()
                    done = rx.run([PLAY, "--alac", "--log", "debug", "127.0.0.1", self.wav], stdout=w, stderr=w,
                                  timeout=120)
                    took = time.monotonic() - start
                    time.sleep(0.5)
                    dropped = rx.dropped()
                path = os.path.join(self.tmp, f"out-{name}.pcm")
                shutil.move(rx.output_path, path)
            finally:
                shutil.rmtree(rx.workdir, ignore_errors=True)
            exact, report = compare(self.wav, path)
            os.unlink(path)
            return done.returncode, exact, report, dropped, took, os.get_blocking(w)
        finally:
            os.close(r)
            os.close(w)

    def test_a_full_standard_error_holds_up_neither_the_stream_nor_disconnect(self):
        code, exact, report, dropped, took, blocking = self.full_pipe_run("full-pipe")
        print(f"full-pipe: {report.strip()}")
        self.assertEqual(code, 0)
        self.assertTrue(exact, report)
        self.assertTrue(blocking, "the pipe was changed under its owner")
        print(f"full pipe, 3% loss: {dropped} dropped, the player took {took:.1f} s "
              f"for {SOURCE_SECONDS} s of audio")
        self.assertGreater(dropped, 0)
        # Playing, the speaker's lead, stop and disconnect, with a margin for a loaded machine.
        self.assertLess(took, SOURCE_SECONDS + LEAD_SECONDS + 6.0)

    def test_full_pipe_runs_four_at_a_time_are_all_bit_exact(self):
        # The steps above, STRESS_RUNS times, four side by side: a lost first
        # packet (3% of runs at 3% loss) once cost a packet of the source.
        results = receiver.side_by_side(self.full_pipe_run, [(f"stress-{k}",) for k in range(STRESS_RUNS)], 4)
        failed = []
        for k, res in enumerate(results):
            if isinstance(res, BaseException):
                raise res
            code, exact, report, dropped, took, _ = res
            if code != 0 or not exact:
                failed.append(f"run {k}: exit {code}, {dropped} dropped, {took:.1f} s\n{report}")
        print(f"full pipe, 3% loss, four at a time: {STRESS_RUNS - len(failed)} of {STRESS_RUNS} bit-exact")
        self.assertEqual(failed, [], "\n".join(failed))

if __name__ == "__main__":
    run_tests(((PLAY, "ZELCAST_PLAY"), (STREAM, "ZEL_E2E_STREAM"), (COMPARE, "ZEL_PCM_COMPARE")))
