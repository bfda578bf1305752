#!/usr/bin/env python3
"""End to end: a speaker whose address changes while it plays (a DHCP
renewal, say) is followed by its name. The receiver (tests/e2e/receiver.py)
and zelcast-play run in two network namespaces joined by a veth pair; the
receiver's avahi announces it on the veth. Mid-stream the receiver's side of
the veth gets a new address: zelcast-play, given the speaker's name, plays
on at the new address within 15 s, and the rest of the source comes out
bit-exact. Exit status 77: the machine cannot run receivers (not root)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procio  # noqa: E402
import receiver  # noqa: E402
from interop_test import COMPARE, PLAY, mixed_source, pcm_of_wav  # noqa: E402
from lost_test import strip_silence  # noqa: E402

NAME = "Moving Speaker"
RX_IF, TX_IF = "zelmv0", "zelmv1"
TX_ADDR, OLD_ADDR, NEW_ADDR = "10.77.0.1", "10.77.0.2", "10.77.0.3"
BYTES_PER_S = 44100 * 4
PROBE = 1408 * 4  # four packets


def sh(*argv):
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed: {r.stderr.strip()}")


class SenderNetns:
    """A namespace of the test's own for the sender, joined to the receiver's
    by a veth pair (TX_ADDR on this side, OLD_ADDR on the receiver's). Its
    name follows the receivers' pattern, so a harness killed outright has it
    removed by the next one; stop() deletes it (and the veth with it)."""

    def __init__(self, rx):
        self.rx = rx
        self.name = f"zelrx-{os.getpid()}-90"

    def __enter__(self):
        sh("ip", "netns", "add", self.name)
        try:
            sh("ip", "-n", self.name, "link", "set", "lo", "up")
            sh("ip", "link", "add", TX_IF, "netns", self.name, "type", "veth", "peer", "name", RX_IF,
               "netns", self.rx.netns)
            sh("ip", "-n", self.name, "addr", "add", f"{TX_ADDR}/24", "dev", TX_IF)
            sh("ip", "-n", self.name, "link", "set", TX_IF, "up", "multicast", "on")
            sh("ip", "-n", self.rx.netns, "addr", "add", f"{OLD_ADDR}/24", "dev", RX_IF)
            sh("ip", "-n", self.rx.netns, "link", "set", RX_IF, "up", "multicast", "on")
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        if os.path.exists(f"/run/netns/{self.name}"):
            subprocess.run(["ip", "netns", "delete", self.name], check=False)

    def popen(self, argv, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.name, *argv], preexec_fn=receiver._die_with_parent,
                                **kw)


def common_prefix(a, b):
    """How many leading bytes a and b share."""
    n, step = 0, 4096
    limit = min(len(a), len(b))
    while n < limit and a[n:n + step] == b[n:n + step]:
        n += step
    while n < limit and a[n] == b[n]:
        n += 1
    return min(n, limit)


class Moved(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-moved-")
        # About 25 s: the move at 5 s and its reconnect leave plenty to play.
        cls.wav = mixed_source(os.path.join(cls.tmp, "long.wav"), tail_silence=14.0)
        cls.pcm = pcm_of_wav(cls.wav)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_a_speaker_given_by_name_is_followed_to_its_new_address(self):
        self.follow(by_host_name=False)

    def test_a_speaker_given_by_its_local_host_name_is_followed_to_its_new_address(self):
        self.follow(by_host_name=True)

    def follow(self, by_host_name):
        """zelcast-play given the speaker's name (or its ".local" host name)
        plays on at the speaker's new address, the rest bit-exact."""
        # A new session may take over from the one that lost its address.
        rx = receiver.Receiver(name=NAME, keep_workdir=True, mdns_interfaces=(RX_IF,),
                               session_settings={"allow_session_interruption": "yes"})
        # The library names the speaker by what it was connected by.
        target = label = NAME
        try:
            with rx, SenderNetns(rx) as tx:
                if by_host_name:
                    target = label = rx.netns + ".local"
                proc = tx.popen([PLAY, "--alac", "--reconnect", "20", target, self.wav], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
                play = procio.ProcessLines(proc, proc.stderr)
                try:
                    streaming = play.wait(lambda line: "streaming" in line, 20)
                    self.assertIsNotNone(streaming, play.texts())
                    self.assertIn(f"{OLD_ADDR}:{receiver.RTSP_PORT} (", streaming[1])
                    time.sleep(5)
                    swapped = time.monotonic()
                    sh("ip", "-n", rx.netns, "addr", "del", f"{OLD_ADDR}/24", "dev", RX_IF)
                    sh("ip", "-n", rx.netns, "addr", "add", f"{NEW_ADDR}/24", "dev", RX_IF)
                    back = play.wait(lambda line: f"reconnected to {NEW_ADDR}:{receiver.RTSP_PORT}" in line, 25)
                    self.assertIsNotNone(back, "\n".join(play.texts()))
                    print(f"playing on at the new address {back[0] - swapped:.2f} s after the swap")
                    self.assertLess(back[0] - swapped, 15.0, "\n".join(play.texts()))
                    try:
                        code = play.finish(timeout=60)
                    except subprocess.TimeoutExpired:
                        code = None
                    self.assertEqual(code, 0, "\n".join(play.texts()))
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                text = "\n".join(play.texts())
                time.sleep(0.5)
            out = rx.output()
            if os.environ.get("ZEL_MOVED_DUMP"):
                shutil.copy(rx.output_path, os.environ["ZEL_MOVED_DUMP"])
        finally:
            shutil.rmtree(rx.workdir, ignore_errors=True)
        self.assertIn(f'speaker "{label}" found at {NEW_ADDR}:{receiver.RTSP_PORT}', text)
        # Before the move: the source from its start, exactly.
        first = strip_silence(out)
        at = self.pcm.find(first[:PROBE])
        self.assertGreaterEqual(at, 0, "the output before the move is not a part of the source")
        before = common_prefix(first, self.pcm[at:])
        end1 = at + before
        print(f"before the move: {before / BYTES_PER_S:.2f} s bit-exact, to {end1 / BYTES_PER_S:.2f} s of the source")
        self.assertGreater(before, 3 * BYTES_PER_S)
        # After it: the rest of the source from near where the first session
        # ended, to its end, exactly (the source repeats itself in places, so
        # every place the start could match is tried).
        second = strip_silence(first[before:])
        self.assertGreater(len(second), 4 * BYTES_PER_S, "nothing played after the move")
        best = (0, -1)
        at2 = self.pcm.find(second[:PROBE], max(0, end1 - 3 * BYTES_PER_S))
        while 0 <= at2 < end1 + 2 * BYTES_PER_S:
            best = max(best, (common_prefix(second, self.pcm[at2:]), at2))
            at2 = self.pcm.find(second[:PROBE], at2 + 4)
        after, at2 = best
        self.assertGreaterEqual(at2, 0, "the output after the move is not a part of the source near the move")
        print(f"after the move: from {at2 / BYTES_PER_S:.2f} s of the source, {after / BYTES_PER_S:.2f} s "
              f"bit-exact of the {(len(self.pcm) - at2) / BYTES_PER_S:.2f} s to its end")
        self.assertEqual(after, len(self.pcm) - at2, "the rest is not bit-exact")
        # The resume plays from what the speaker was playing when it
        # announced its new address: it repeats at most the speaker's lead
        # (about 1.3 s) of what it had heard, and leaves no gap.
        self.assertLess(abs(at2 - end1), int(1.5 * BYTES_PER_S), "audio around the move was lost or repeated")

if __name__ == "__main__":
    reason = receiver.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(receiver.SKIP)
    for tool, name in ((PLAY, "ZELCAST_PLAY"), (COMPARE, "ZEL_PCM_COMPARE")):
        if not tool or not os.access(tool, os.X_OK):
            print(f"{name} does not name the tool (run through ctest)")
            sys.exit(2)
    run = unittest.main(verbosity=2, exit=False).result
    ok = run.wasSuccessful()
    sys.exit(receiver.SKIP if ok and run.skipped and len(run.skipped) == run.testsRun else (0 if ok else 1))
