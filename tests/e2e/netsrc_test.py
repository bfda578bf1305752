#!/usr/bin/env python3
"""End to end: network sources that stall. A small HTTP server of the test's
own, inside the receiver's namespace on its loopback, serves a WAV of noise
(no frame of it is silent) at the pace of real time after a one-second
burst, with one fault each:

- 50 % of real time for the first 10 s, then as fast as asked;
- a stop of 5 s, and one of 8 s (past the reader's 5 s wait for a packet,
  so its connection is given up and opened again with a range);
- the connection dropped mid-file;
- a stop for good, with a stall limit of 3 s: the source fails (event 52,
  no event 5), and zelcast-play exits 5.

In each, what the receiver played, less its silent frames, is the source
from its first frame to its last, bit-exact: the buffer running dry shows
only as silence, where the source stopped, and nothing is lost or made up.
The buffering events come as the faults do, and the progress and position
calls answer within 50 ms throughout; a pause and a resume in the middle of
a stall do too.

Exit status 77: the machine cannot run receivers (not root). Tools from
ctest's environment: ZEL_E2E_DRIVER, ZELCAST_PLAY."""

import array
import http.server
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver  # noqa: E402
from interop_test import DRIVER, PLAY, DriverRun  # noqa: E402

RATE = 44100
BYTES_PER_SECOND = RATE * 4
HEADER = 44
SECONDS = 20
CALL_BOUND_US = 50000


def noise_wav(seconds, seed=11):
    """A WAV of stereo noise whose left sample is never 0: no frame is silent."""
    rnd = random.Random(seed)
    n = int(seconds * RATE)
    samples = array.array("h")
    for _ in range(n):
        left = rnd.randint(1, 20000) * (1 if rnd.random() < 0.5 else -1)
        samples.append(left)
        samples.append(rnd.randint(-20000, 20000))
    if sys.byteorder != "little":
        samples.byteswap()
    data = samples.tobytes()
    head = (b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little") +
            (1).to_bytes(2, "little") + (2).to_bytes(2, "little") + RATE.to_bytes(4, "little") +
            BYTES_PER_SECOND.to_bytes(4, "little") + (4).to_bytes(2, "little") + (16).to_bytes(2, "little") +
            b"data" + len(data).to_bytes(4, "little"))
    return head + data


class Fault:
    """How the server serves: `rate(t)` is the pace (bytes a second, None
    for as fast as asked) `t` seconds after the first request, after a burst
    of `burst` seconds of audio; a stop of `stop_s` once some connection
    reaches source second `stop_at` (for good when stop_s is None); the
    first connection to pass source second `drop_at` is closed there."""

    def __init__(self, rate=lambda t: BYTES_PER_SECOND, burst=1.0, stop_at=None, stop_s=0.0, drop_at=None):
        self.rate, self.burst = rate, burst
        self.stop_at, self.stop_s, self.drop_at = stop_at, stop_s, drop_at


class Server:
    """The file over HTTP/1.1 with ranges, a thread per connection, paced by
    one clock for every connection (a reopened one goes on where the pace is)."""

    def __init__(self, rx, body, fault):
        self.body, self.fault = body, fault
        self.lock = threading.Lock()
        self.t0 = None
        self.stop_until = None  # when the stop ends, once it began
        self.dropped = False
        self.ranges = []
        self.closing = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.serve(self)

        self.httpd = rx.in_netns(lambda: http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler))
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/noise.wav"

    def close(self):
        self.closing.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()

    def allowed(self, now):
        """The file offset the pace allows by `now` (no stop counted)."""
        f = self.fault
        t, step, sent = now - self.t0, 0.05, HEADER + f.burst * BYTES_PER_SECOND
        at = 0.0
        while at < t:
            r = f.rate(at)
            if r is None:
                return len(self.body)
            sent += r * min(step, t - at)
            at += step
        return int(sent)

    def serve(self, h):
        with self.lock:
            if self.t0 is None:
                self.t0 = time.monotonic()
        m = re.match(r"bytes=(\d+)-", h.headers.get("Range", ""))
        start = int(m.group(1)) if m else 0
        self.ranges.append(start)
        size = len(self.body)
        h.send_response(206 if start else 200)
        h.send_header("Content-Type", "audio/wav")
        h.send_header("Accept-Ranges", "bytes")
        h.send_header("Content-Length", str(size - start))
        if start:
            h.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        h.end_headers()
        f = self.fault
        stop_byte = None if f.stop_at is None else HEADER + int(f.stop_at * RATE) * 4
        drop_byte = None if f.drop_at is None else HEADER + int(f.drop_at * RATE) * 4 + 2
        at = start
        try:
            while at < size and not self.closing.is_set():
                end = min(size, at + 4096)
                if stop_byte is not None and at < stop_byte < end:
                    end = stop_byte
                if drop_byte is not None and at < drop_byte <= end:
                    with self.lock:
                        drop = not self.dropped
                        self.dropped = True
                    if drop:
                        h.wfile.write(self.body[at:drop_byte])
                        h.wfile.flush()
                        h.close_connection = True
                        h.connection.shutdown(socket.SHUT_RDWR)
                        return
                if stop_byte is not None and at >= stop_byte:
                    with self.lock:
                        if self.stop_until is None:
                            self.stop_until = time.monotonic() + (f.stop_s if f.stop_s is not None else 1e9)
                        until = self.stop_until
                    while time.monotonic() < until and not self.closing.is_set():
                        time.sleep(0.02)
                    if f.stop_s is None:
                        return
                while self.allowed(time.monotonic()) < end and not self.closing.is_set():
                    time.sleep(0.01)
                h.wfile.write(self.body[at:end])
                at = end
            h.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, OSError):
            h.close_connection = True


def frames(pcm):
    a = array.array("I")
    a.frombytes(pcm[:len(pcm) - len(pcm) % 4])
    return a


def silences(out, start, least):
    """(first output frame, frames) of the silent runs of at least `least`
    frames from output frame `start` on."""
    runs, run_at = [], None
    for i in range(start, len(out)):
        if out[i] == 0:
            if run_at is None:
                run_at = i
        elif run_at is not None:
            if i - run_at >= least:
                runs.append((run_at, i - run_at))
            run_at = None
    return runs


def check_played(test, source_pcm, output):
    """The output less its silent frames is the source, from its first frame
    to its last; returns the silent runs (source frame where each began, its
    length in frames) after the source's start."""
    src, out = frames(source_pcm), frames(output)
    first = bytes(source_pcm[:64 * 4])
    at = output.find(first)
    while at >= 0 and at % 4:
        at = output.find(first, at + 1)
    test.assertGreaterEqual(at, 0, "the source's first frames are not in the output")
    start = at // 4
    heard = array.array("I", (v for v in out[start:] if v != 0))
    test.assertGreaterEqual(len(heard), len(src), f"{len(src) - len(heard)} source frames are missing")
    same = heard[:len(src)] == src
    if not same:
        bad = next(i for i in range(len(src)) if heard[i] != src[i])
        test.fail(f"the output differs from the source at source frame {bad}")
    runs, k, last = [], 0, start
    for run_at, n in silences(out, start, 4410):
        k += run_at - last
        if k >= len(src):
            break
        runs.append((k, n))
        last = run_at + n
    return runs


def events(lines, code):
    return [line.split()[2:] for line in lines if line.startswith(f"event {code} ")]


def probes(lines):
    return [int(line.split()[2]) for line in lines if line.startswith("probe ")]


def call_us(lines, command):
    for line in lines:
        if line.startswith(f"at {command} "):
            _, _, s, e = line.split()
            return (int(e) - int(s)) // 1000
    return None


class NetworkSources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-netsrc-")
        cls.wav = noise_wav(SECONDS)
        cls.pcm = cls.wav[HEADER:]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def play(self, fault, commands=None, wait=90):
        """Plays the served file with the driver; (its output lines, the
        receiver's output, the server)."""
        with receiver.Receiver() as rx:
            server = Server(rx, self.wav, fault)
            try:
                script = [f"play:{server.url}"] + (commands or []) + [
                    "probe:0.5:20", f"wait-end:{wait}", "sleep:1", "stop"]
                run = DriverRun(rx, ["--alac"], script)
                code = run.finish(timeout=wait + 60)
                lines = run.lines
            finally:
                server.close()
            time.sleep(0.5)
            out = rx.output()
        self.assertEqual(code, 0, "\n".join(lines))
        return lines, out, server

    def check(self, name, lines, out, expect_dry):
        runs = check_played(self, self.pcm, out)
        started, ended = events(lines, 50), events(lines, 51)
        worst = max(probes(lines) or [0])
        print(f"{name}: bit-exact; silences (source s, s): "
              f"{[(round(k / RATE, 2), round(n / RATE, 2)) for k, n in runs]}; events 50 {started} 51 {ended} "
              f"53 {events(lines, 53)}; slowest position call {worst} us")
        self.assertLess(worst, CALL_BOUND_US)
        self.assertEqual(len(started), len(ended), "each dry spell ends")
        if expect_dry:
            self.assertTrue(runs, "the buffer ran dry: the output has silence")
            self.assertTrue(started, "buffering events")
        self.assertEqual(len(events(lines, 5)), 1)
        self.assertEqual(events(lines, 52), [])
        return runs

    def test_a_server_at_half_of_real_time_for_ten_seconds(self):
        lines, out, _ = self.play(Fault(rate=lambda t: BYTES_PER_SECOND // 2 if t < 10 else None),
                                  ["probe:12:20"])
        runs = self.check("50 % for 10 s", lines, out, expect_dry=True)
        # The dry spells fall within what came slowly: the first 5 s of the source.
        self.assertTrue(all(k <= 6 * RATE for k, _ in runs), runs)
        silence = sum(n for _, n in runs) / RATE
        self.assertGreater(silence, 2.0)
        self.assertEqual(events(lines, 53), [])

    def test_a_server_that_stops_for_five_seconds(self):
        lines, out, _ = self.play(Fault(stop_at=4.0, stop_s=5.0), ["sample:11:50"])
        runs = self.check("stop 5 s", lines, out, expect_dry=True)
        # The position never goes back, and stands still (the timestamp
        # saying it does not move) for the silence, at the frame it resumes with.
        samples = [line.split()[1:] for line in lines if line.startswith("ts ")]
        positions = [int(p) for _, _, _, p in samples]
        self.assertEqual(positions, sorted(positions), positions)
        held = [int(p) for r, _, _, p in samples if r == "11"]
        print(f"stop 5 s: position held at {sorted(set(held))} ms for {len(held) * 0.05:.2f} s")
        self.assertGreater(len(held) * 0.05, 2.5)
        self.assertTrue(all(abs(p - 3993) <= 100 for p in held), sorted(set(held)))
        # The silence starts where the source stopped, lasts about as long as
        # the stop less the second buffered.
        k, n = runs[0]
        self.assertLessEqual(abs(k - 4 * RATE), RATE // 10, runs)
        self.assertGreater(n / RATE, 3.0)
        self.assertLess(n / RATE, 6.0)

    def test_a_server_that_stops_for_eight_seconds_is_opened_again(self):
        lines, out, server = self.play(Fault(stop_at=4.0, stop_s=8.0), ["probe:14:20"])
        runs = self.check("stop 8 s", lines, out, expect_dry=True)
        self.assertLessEqual(abs(runs[0][0] - 4 * RATE), RATE // 10, runs)
        self.assertTrue(events(lines, 53), "the stalled connection was opened again")
        self.assertTrue(any(r > HEADER for r in server.ranges), server.ranges)

    def test_a_connection_dropped_mid_file_is_opened_again_at_its_position(self):
        lines, out, server = self.play(Fault(drop_at=7.3), ["probe:10:20"])
        self.check("dropped at 7.3 s", lines, out, expect_dry=False)
        self.assertEqual(len(events(lines, 53)), 1)
        # The new connection asks for the bytes from near where the first
        # broke: the exact seek starts a second before and decodes up to it.
        drop = HEADER + int(7.3 * RATE) * 4
        self.assertTrue(any(drop - 2 * BYTES_PER_SECOND < r <= drop + 2 for r in server.ranges), server.ranges)

    def test_calls_answer_and_a_pause_holds_during_a_stall(self):
        fault = Fault(stop_at=3.0, stop_s=8.0)
        with receiver.Receiver() as rx:
            server = Server(rx, self.wav, fault)
            try:
                # The stop comes in the middle of the stall too.
                run = DriverRun(rx, ["--alac"], [f"play:{server.url}", "wait-event:50:10", "probe:1:10", "pause",
                                                 "probe:1:10", "resume", "probe:2:10", "pause", "resume", "stop"])
                code = run.finish(timeout=120)
                lines = run.lines
            finally:
                server.close()
        self.assertEqual(code, 0, "\n".join(lines))
        times = {c: call_us(lines, c) for c in ("pause", "resume", "stop")}
        worst = max(probes(lines))
        print(f"during a stall: pause {times['pause']} us, resume {times['resume']} us, stop {times['stop']} us, "
              f"slowest position call {worst} us")
        self.assertLess(worst, CALL_BOUND_US)
        for command, us in times.items():
            self.assertLess(us, CALL_BOUND_US, command)
        self.assertEqual(events(lines, 51), [], "stopped before the stall ended")

    def test_a_stall_past_the_limit_fails_the_source(self):
        fault = Fault(stop_at=4.0, stop_s=None)
        with receiver.Receiver() as rx:
            server = Server(rx, self.wav, fault)
            try:
                run = DriverRun(rx, ["--alac"], ["netbuf:2000:3000", f"play:{server.url}", "source-result",
                                                 "wait-event:52:30", "source-result", "probe:0.5:20", "sleep:2",
                                                 "stop"])
                code = run.finish(timeout=90)
                lines = run.lines
            finally:
                server.close()
            out = rx.output()
        self.assertEqual(code, 0, "\n".join(lines))
        failed = events(lines, 52)
        print(f"stall past 3 s: event 52 {failed}; events 5: {len(events(lines, 5))}")
        self.assertEqual(failed[0][0], "40")
        self.assertLessEqual(abs(int(failed[0][1]) - 4000), 100, failed)
        self.assertEqual(events(lines, 5), [], "no normal end after a failure")
        self.assertEqual([line for line in lines if re.fullmatch(r"source-result \d+", line)],
                         ["source-result 0", "source-result 40"])
        # What came before the stop played, bit-exact.
        src = frames(self.pcm[:4 * RATE * 4 - 8192])
        heard = frames(out)
        heard = array.array("I", (v for v in heard if v != 0))
        self.assertIn(bytes(src[RATE:2 * RATE]), bytes(heard))

    @unittest.skipUnless(PLAY, "ZELCAST_PLAY not set")
    def test_zelcast_play_says_the_source_failed_and_exits_5(self):
        fault = Fault(stop_at=2.0, stop_s=None)
        with receiver.Receiver() as rx:
            server = Server(rx, self.wav, fault)
            try:
                done = rx.run([PLAY, "--stall-limit", "3", "127.0.0.1:" + str(rx.port), server.url],
                              timeout=90, capture_output=True, text=True, stdin=subprocess.DEVNULL)
            finally:
                server.close()
        print(f"zelcast-play: exit {done.returncode}; {done.stderr.strip().splitlines()[-1:]}")
        self.assertIn("buffering at 0:0", done.stderr)
        self.assertIn("the source failed at 0:0", done.stderr)
        self.assertEqual(done.returncode, 5, done.stderr[-2000:])


if __name__ == "__main__":
    reason = receiver.unavailable_reason()
    if reason or not DRIVER:
        print("skipped:", reason or "ZEL_E2E_DRIVER not set")
        sys.exit(77)
    unittest.main()
