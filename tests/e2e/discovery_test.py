#!/usr/bin/env python3
"""End to end: finding speakers over multicast DNS and being found for remote
control, inside a receiver's network namespace (tests/e2e/receiver.py), where
the receiver announces itself through its avahi.

- a scan finds the receiver by its configured name with its port and TXT
  fields, and zelcast-play plays to it by name (and by its .local host name)
  bit-exact;
- services published with avahi-publish (20 at once; spaces, UTF-8, "@")
  are all found, a withdrawn one is reported gone within 2 s, and one whose
  TTL runs out without a goodbye (a responder of the test's own) goes after
  its TTL;
- hostile datagrams (compression loops, truncation, counts larger than the
  datagram, 10,000 records) do no harm and stay bounded in time and memory;
- the receiver's remote-control commands reach the application through the
  service the library announces, not when the announcement is off, and with
  two clients, the one the receiver plays from.

The tools come from the environment ctest sets: ZELCAST_PLAY,
ZEL_DISCOVERY_DRIVER and ZEL_PCM_COMPARE. Exit status 77: the machine
cannot run receivers (not root)."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_test  # noqa: E402
import procio  # noqa: E402
import receiver  # noqa: E402

PLAY = os.environ.get("ZELCAST_PLAY", "")
DRIVER = os.environ.get("ZEL_DISCOVERY_DRIVER", "")
GROUP = ("224.0.0.251", 5353)
NAME = "Test Speaker"


# --- multicast DNS datagrams of the test's own --------------------------------

def dns_name(name):
    out = b""
    for label in name.split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(name, rtype, ttl, data, flush=False):
    return dns_name(name) + struct.pack(">HHIH", rtype, 0x8001 if flush else 1, ttl, len(data)) + data


def response(records, answers=None):
    return struct.pack(">HHHHHH", 0, 0x8400, 0, len(records) if answers is None else answers, 0, 0) + b"".join(records)


def service_records(label, host, port, ttl, ip=b"\x7f\x00\x00\x01", txt=(b"cn=0,1", b"et=0")):
    inst = f"{label}._raop._tcp.local"
    txt_data = b"".join(bytes([len(t)]) + t for t in txt)
    return [record("_raop._tcp.local", 12, ttl, dns_name(inst)),
            record(inst, 33, ttl, struct.pack(">HHH", 0, 0, port) + dns_name(host), True),
            record(inst, 16, ttl, txt_data, True),
            record(host, 1, ttl, ip, True)]


def hostile_datagrams():
    """Datagrams no parser should trust: pointer loops, truncation, counts
    larger than the datagram, names over 255 bytes, and 10,000 records."""
    header = struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0)
    out = [
        header + b"\xc0\x0c" + struct.pack(">HHIH", 12, 1, 120, 2) + b"\xc0\x0c",  # points at itself
        header + dns_name("_raop._tcp.local") + struct.pack(">HHIH", 12, 1, 120, 4) + b"\x01a\xc0\x1e",  # forwards
        response(service_records("Cut@Half", "cut.local", 7000, 120))[:70],
        struct.pack(">HHHHHH", 0, 0x8400, 0, 65535, 65535, 65535) + b"\0" * 20,
        header + (b"\x3f" + b"n" * 63) * 5 + b"\0" + struct.pack(">HHIH", 1, 1, 120, 4) + b"\1\2\3\4",
    ]
    flood = []
    for i in range(2500):  # four records each
        flood += service_records(f"F{i:05d}@Flood {i}", f"flood-{i}.local", 7000, 120)
    for at in range(0, len(flood), 40):
        out.append(response(flood[at:at + 40]))
    return out


# --- the driver ---------------------------------------------------------------

def browse_event(kind, name):
    def match(line):
        try:
            e = json.loads(line)
        except ValueError:
            return False
        return e.get("event") == kind and e["speaker"]["name"] == name
    return match


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def driver_pid(proc):
    """The driver's PID under `ip netns exec` (which execs it, so the same)."""
    return proc.pid


class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-e2e-disc-")
        cls.wav = interop_test.mixed_source(os.path.join(cls.tmp, "mixed.wav"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def scan(self, rx, seconds=3):
        started = time.monotonic()
        done = rx.run([DRIVER, "scan", str(seconds)], capture_output=True, text=True, timeout=seconds + 30)
        elapsed = time.monotonic() - started
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        self.assertLess(elapsed, seconds + 3, "the scan overran its time")
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    def browse(self, rx, seconds):
        return procio.ProcessLines(rx.popen([DRIVER, "browse", str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True))

    def test_a_scan_finds_the_receiver_with_its_port_and_txt_fields(self):
        with receiver.Receiver(name=NAME) as rx:
            found = [s for s in self.scan(rx) if s["name"] == NAME]
        self.assertEqual(len(found), 1, found)
        s = found[0]
        self.assertEqual((s["address"], s["port"]), ("127.0.0.1", receiver.RTSP_PORT))
        self.assertRegex(s["device_id"], r"^[0-9A-F]{12}$")
        self.assertEqual(s["model"], "ShairportSync")
        self.assertEqual((s["sample_rate"], s["sample_size"], s["channels"]), (44100, 16, 2))
        self.assertEqual(s["codecs"], 0b11)       # cn=0,1: PCM and ALAC
        self.assertEqual(s["encryption"], 0b11)   # et=0,1: none and RSA
        self.assertEqual(s["metadata"], 0b111)    # md=0,1,2
        self.assertEqual(s["password"], 0)
        self.assertEqual(s["transport"], "TCP,UDP")
        self.assertIn("am=ShairportSync", s["txt"])
        self.assertEqual((s["playable"], s["encrypt"], s["alac"]), (0, 0, 1))

    def test_zelcast_play_plays_to_a_speaker_by_name_and_by_local_host_name_bit_exact(self):
        for target in ("test SPEAK", None):
            with self.subTest(target=target or ".local host name"):
                rx = receiver.Receiver(name=NAME, keep_workdir=True)
                with rx:
                    argv = [PLAY, target or rx.netns + ".local", self.wav]
                    done = rx.run(argv, capture_output=True, text=True, timeout=120)
                    time.sleep(0.5)
                try:
                    self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                    if target:
                        self.assertIn(f'speaker "{NAME}" at 127.0.0.1:{receiver.RTSP_PORT}', done.stderr)
                    exact, report = interop_test.compare(self.wav, rx.output_path)
                    print(f"{target or 'host name'}: {report.strip()}")
                    self.assertTrue(exact, report)
                finally:
                    shutil.rmtree(rx.workdir, ignore_errors=True)

    def test_list_prints_the_table(self):
        with receiver.Receiver(name=NAME) as rx:
            done = rx.run([PLAY, "--list", "--timeout", "3"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [line for line in done.stdout.splitlines() if line.startswith(NAME)]
        self.assertEqual(len(rows), 1, done.stdout)
        for part in ("127.0.0.1:5000", "ShairportSync", "PCM,ALAC", "none,RSA", "no"):
            self.assertIn(part, rows[0])

    def test_twenty_published_services_are_found_and_a_withdrawn_one_goes_within_two_seconds(self):
        names = {}
        for i in range(20):
            instance = [f"{i:02d}AABBCC@Room {i}", f"{i:02d}DD@Küche – Øst {i}", f"Plain Speaker {i}",
                        f"{i:02d}EE@Büro @ home.{i}"][i % 4]
            names[instance] = instance.split("@", 1)[1] if "@" in instance else instance
        with receiver.Receiver(name=NAME) as rx:
            procs = {inst: rx.publish_service(inst, port=7000 + i, txt=["cn=0,1", "et=0"])
                     for i, inst in enumerate(names)}
            run = self.browse(rx, 40)
            for inst, name in names.items():
                self.assertIsNotNone(run.wait(browse_event(1, name), 15), f"{inst!r} not found")
            appeared = [json.loads(line) for line in run.texts() if '"event":1' in line]
            by_name = {e["speaker"]["name"]: e["speaker"] for e in appeared}
            for i, (inst, name) in enumerate(names.items()):
                self.assertEqual(by_name[name]["instance"], inst)
                self.assertEqual(by_name[name]["port"], 7000 + i)
            gone_name = names[list(names)[1]]
            withdrawn_at = time.monotonic()
            rx.withdraw(procs[list(names)[1]])
            gone = run.wait(browse_event(3, gone_name), 10)
            self.assertIsNotNone(gone, "the withdrawn service was never reported gone")
            print(f"gone {gone[0] - withdrawn_at:.2f} s after its goodbye")
            self.assertLess(gone[0] - withdrawn_at, 2.0)
            run.proc.terminate()
            run.finish()
        others = [line for line in run.texts() if '"event":3' in line and gone_name not in line]
        self.assertEqual(others, [])

    def test_a_service_whose_ttl_runs_out_without_goodbye_goes_after_its_ttl(self):
        ttl = 4
        with receiver.Receiver(name=NAME) as rx:
            sock = rx.mdns_socket()
            try:
                run = self.browse(rx, 30)
                self.assertIsNotNone(run.wait(browse_event(1, NAME), 15))
                sent_at = time.monotonic()
                sock.sendto(response(service_records("77AA@Short Lived", "short.local", 7100, ttl)), GROUP)
                came = run.wait(browse_event(1, "Short Lived"), 5)
                self.assertIsNotNone(came, "the test's own service was not found")
                gone = run.wait(browse_event(3, "Short Lived"), ttl + 10)
                self.assertIsNotNone(gone, "never reported gone")
                after = gone[0] - sent_at
                print(f"gone {after:.2f} s after an announcement with TTL {ttl} s")
                self.assertGreater(after, ttl - 0.5)
                self.assertLess(after, ttl + 3)
                run.proc.terminate()
                run.finish()
            finally:
                sock.close()

    def test_hostile_datagrams_do_no_harm_and_stay_bounded(self):
        with receiver.Receiver(name=NAME) as rx:
            sock = rx.mdns_socket()
            try:
                run = self.browse(rx, 25)
                self.assertIsNotNone(run.wait(browse_event(1, NAME), 15))
                before = rss_kib(driver_pid(run.proc))
                started = time.monotonic()
                for _ in range(3):
                    for d in hostile_datagrams():
                        sock.sendto(d, GROUP)
                    time.sleep(0.2)
                flood_s = time.monotonic() - started
                time.sleep(3)
                self.assertIsNone(run.proc.poll(), "the browse died")
                after = rss_kib(driver_pid(run.proc))
                print(f"flood of {flood_s:.1f} s; browse RSS {before} KiB before, {after} KiB after")
                self.assertLess(after - before, 64 * 1024, "memory grew without bound")
                # The real speaker is still there, found by a scan of its own.
                found = [s for s in self.scan(rx) if s["name"] == NAME]
                self.assertEqual(len(found), 1)
                stop_at = time.monotonic()
                run.proc.terminate()
                self.assertIsNotNone(run.finish(timeout=10))
                self.assertLess(time.monotonic() - stop_at, 10)
            finally:
                sock.close()
        lines = run.texts()
        flood = [line for line in lines if '"event":1' in line and "Flood" in line]
        self.assertLessEqual(len(flood), 512, "the cache grew past its bound")
        self.assertFalse([line for line in lines if browse_event(3, NAME)(line)], "the real speaker went")

    # --- remote control -------------------------------------------------------

    def remote(self, rx, *args):
        proc = rx.popen([DRIVER, "remote", *args, "127.0.0.1", str(rx.port), self.wav], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return procio.ProcessLines(proc)

    def end(self, run):
        run.proc.stdin.close()
        return run.finish()

    def test_remote_commands_reach_the_application_through_the_announced_service(self):
        with receiver.Receiver(name=NAME) as rx:
            run = self.remote(rx)
            self.assertIsNotNone(run.wait(lambda line: line == "playing"), run.texts())
            self.assertTrue(rx.wait_remote_control(15), "the receiver never found the announced service")
            for method, args, event in [("Next", [], "event 0 2"), ("Previous", [], "event 0 1"),
                                        ("PlayPause", [], "event 0 4"), ("Pause", [], "event 0 3")]:
                rx.remote_control(method, *args)
                self.assertIsNotNone(run.wait(lambda line, e=event: line.startswith(e), 10), method)
            self.assertEqual(self.end(run), 0, run.texts())
            # The goodbye at disconnect withdraws the service: avahi drops
            # it one second after the goodbye (RFC 6762 section 10.1).
            ended_at = time.monotonic()
            while True:
                browse = rx.run(["avahi-browse", "-pt", "_dacp._tcp"], capture_output=True, text=True, timeout=30)
                if "iTunes_Ctrl_" not in browse.stdout or time.monotonic() - ended_at > 3:
                    break
                time.sleep(0.2)
            self.assertNotIn("iTunes_Ctrl_", browse.stdout)
            print(f"withdrawn from avahi's cache {time.monotonic() - ended_at:.2f} s after the disconnect")

    def test_with_the_announcement_off_nothing_is_announced(self):
        with receiver.Receiver(name=NAME) as rx:
            run = self.remote(rx, "--no-announce")
            self.assertIsNotNone(run.wait(lambda line: line == "playing"), run.texts())
            self.assertFalse(rx.wait_remote_control(5), "the receiver found a remote-control service")
            browse = rx.run(["avahi-browse", "-pt", "_dacp._tcp"], capture_output=True, text=True, timeout=30)
            self.assertNotIn("iTunes_Ctrl_", browse.stdout)
            self.assertEqual(self.end(run), 0, run.texts())

    def test_two_clients_announce_two_services_and_commands_reach_the_playing_one(self):
        with receiver.Receiver(name=NAME) as rx:
            run = self.remote(rx, "--clients", "2")
            self.assertIsNotNone(run.wait(lambda line: line in ("playing", "failed")), run.texts())
            ids = [line.split()[3] for line in run.texts() if line.startswith("dacp ")]
            self.assertEqual(len(set(ids)), 2, run.texts())
            self.assertEqual(run.wait(lambda line: line in ("playing", "failed"))[1], "playing", run.texts())
            self.assertTrue(rx.wait_remote_control(15))
            browse = rx.run(["avahi-browse", "-pt", "_dacp._tcp"], capture_output=True, text=True, timeout=30)
            for dacp_id in ids:
                self.assertIn(f"iTunes_Ctrl_{dacp_id}", browse.stdout)
            rx.remote_control("Next")
            self.assertIsNotNone(run.wait(lambda line: line.startswith("event 0 2"), 10), run.texts())
            time.sleep(0.5)
            self.assertFalse([line for line in run.texts() if line.startswith("event 1 ")])
            self.assertEqual(self.end(run), 0, run.texts())


if __name__ == "__main__":
    reason = receiver.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(receiver.SKIP)
    for tool, name in ((PLAY, "ZELCAST_PLAY"), (DRIVER, "ZEL_DISCOVERY_DRIVER"),
                       (interop_test.COMPARE, "ZEL_PCM_COMPARE")):
        if not tool or not os.access(tool, os.X_OK):
            print(f"{name} does not name the tool (run through ctest)")
            sys.exit(2)
    # A run whose tests were all skipped exits 77, so ctest shows it skipped.
    run = unittest.main(verbosity=2, exit=False).result
    ok = run.wasSuccessful()
    sys.exit(receiver.SKIP if ok and run.skipped and len(run.skipped) == run.testsRun else (0 if ok else 1))
