#!/usr/bin/env python3
"""End to end against a real receiver: what the library sends is played
exactly, through packet loss, pauses and source changes, and the receiver's
remote-control commands reach the application.

Each test starts receivers of its own (tests/e2e/receiver.py) and streams
with zelcast-play or with the scripted driver (tests/e2e/e2e_driver.cc). The
tools come from the environment that ctest sets: ZELCAST_PLAY,
ZEL_E2E_DRIVER and ZEL_PCM_COMPARE. Exit status 77: the machine cannot run
receivers (not root)."""

import array
import math
import os
import pty
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procio  # noqa: E402
import receiver  # noqa: E402

PLAY = os.environ.get("ZELCAST_PLAY", "")
DRIVER = os.environ.get("ZEL_E2E_DRIVER", "")
COMPARE = os.environ.get("ZEL_PCM_COMPARE", "")
RATE = 44100
PACKET = 352
PACKET_BYTES = PACKET * 4


# --- sources ------------------------------------------------------------------

def write_wav(path, samples):
    """samples: array('h') of interleaved stereo 16-bit samples."""
    if sys.byteorder != "little":
        samples.byteswap()
    data = samples.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt ")
        f.write((16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (2).to_bytes(2, "little"))
        f.write(RATE.to_bytes(4, "little") + (RATE * 4).to_bytes(4, "little"))
        f.write((4).to_bytes(2, "little") + (16).to_bytes(2, "little"))
        f.write(b"data" + len(data).to_bytes(4, "little") + data)


def mixed_source(path, seed=1, tail_silence=0.5):
    """About 11 s of tones, noise bursts, a sweep, a square wave and silence,
    then `tail_silence` seconds of silence."""
    rnd = random.Random(seed)
    out = array.array("h")

    def add(seconds, left, right):
        n = int(seconds * RATE)
        base = len(out) // 2
        for i in range(n):
            t = (base + i) / RATE
            out.append(max(-32768, min(32767, int(left(t)))))
            out.append(max(-32768, min(32767, int(right(t)))))

    add(2.0, lambda t: 12000 * math.sin(2 * math.pi * 440 * t), lambda t: 9000 * math.sin(2 * math.pi * 554 * t))
    add(1.0, lambda t: rnd.randint(-20000, 20000), lambda t: rnd.randint(-20000, 20000))
    add(0.7, lambda t: 0, lambda t: 0)
    add(2.0, lambda t: 10000 * math.sin(2 * math.pi * (100 + 2000 * (t % 2)) * t),
        lambda t: 10000 * math.cos(2 * math.pi * (150 + 1500 * (t % 2)) * t))
    add(1.0, lambda t: 8000 if int(t * 440) % 2 else -8000, lambda t: -8000 if int(t * 330) % 2 else 8000)
    add(1.5, lambda t: rnd.randint(-3000, 3000), lambda t: rnd.randint(-2000, 2000))
    add(0.8, lambda t: 0, lambda t: 0)
    add(2.0, lambda t: 7000 * (math.sin(2 * math.pi * 262 * t) + math.sin(2 * math.pi * 330 * t)),
        lambda t: 7000 * (math.sin(2 * math.pi * 392 * t) + math.sin(2 * math.pi * 523 * t)))
    add(tail_silence, lambda t: 0, lambda t: 0)
    write_wav(path, out)
    return path


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def pcm_of_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"data")
    size = int.from_bytes(data[at + 4:at + 8], "little")
    return data[at + 8:at + 8 + size]


def compare(source, output, *extra):
    """Runs the comparison tool; returns (bit-exact, its report)."""
    r = subprocess.run([COMPARE, *extra, source, output], capture_output=True, text=True)
    return r.returncode == 0, r.stdout + r.stderr


def missing_packets(source_pcm, output_pcm, first=0, last=None):
    """Source packets (352 frames, at packet boundaries of the source) that do
    not appear anywhere in the output, from `first` up to `last`."""
    count = len(source_pcm) // PACKET_BYTES if last is None else last
    return [k for k in range(first, count)
            if output_pcm.find(source_pcm[k * PACKET_BYTES:(k + 1) * PACKET_BYTES]) < 0]


# --- running the tools in a receiver's namespace ------------------------------

def play_in_receiver(args, source, loss=None, timeout=120):
    """Plays `source` with zelcast-play in a receiver of its own. `args` may
    name "{key}" for the receiver's key file. Returns (process, output bytes,
    receiver)."""
    rx = receiver.Receiver(keep_workdir=True)
    with rx:
        if loss:
            rx.drop_audio(percent=loss)
        argv = [PLAY] + [rx.key_file() if a == "{key}" else a for a in args] + ["127.0.0.1", source]
        done = rx.run(argv, capture_output=True, text=True, timeout=timeout)
        time.sleep(0.5)
        dropped = rx.dropped() if loss else 0
    with open(rx.output_path, "rb") as f:
        out = f.read()
    shutil.rmtree(rx.workdir, ignore_errors=True)
    done.dropped = dropped
    return done, out


class DriverRun(procio.ProcessLines):
    """The scripted driver inside a receiver's namespace, its output read as it
    comes (one line per command result or event)."""

    def __init__(self, rx, args, commands):
        super().__init__(rx.popen([DRIVER, *args, "127.0.0.1", str(rx.port), *commands], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True))

    def wait_line(self, prefix, timeout=30.0):
        """The first line that starts with `prefix`, or None."""
        hit = self.wait(lambda line: line.startswith(prefix), timeout)
        return hit[1] if hit else None

    def finish(self, timeout=120):
        return super().finish(timeout)


MODES = [
    ("ALAC+AES", ["--alac", "--encrypt", "--key", "{key}"]),
    ("ALAC", ["--alac"]),
    ("PCM+AES", ["--pcm", "--encrypt", "--key", "{key}"]),
    ("PCM", ["--pcm"]),
]


class Interop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-e2e-")
        cls.wav = mixed_source(os.path.join(cls.tmp, "mixed.wav"))
        cls.flac = os.path.join(cls.tmp, "mixed.flac")
        ffmpeg("-i", cls.wav, cls.flac)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def play_modes_in_parallel(self, source):
        results = {}

        def one(name, args):
            try:
                results[name] = play_in_receiver(args, source)
            except BaseException as e:  # reported on the test's thread
                results[name] = e

        threads = [threading.Thread(target=one, args=m) for m in MODES]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    def check_bit_exact(self, source, reference):
        for name, result in self.play_modes_in_parallel(source).items():
            with self.subTest(mode=name, source=os.path.basename(source)):
                if isinstance(result, BaseException):
                    raise result
                done, out = result
                self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                path = os.path.join(self.tmp, f"out-{name}.pcm")
                with open(path, "wb") as f:
                    f.write(out)
                exact, report = compare(reference, path)
                print(f"{name} {os.path.basename(source)}: {report.strip()}")
                self.assertTrue(exact, report)

    def test_wav_plays_bit_exact_in_every_mode(self):
        self.check_bit_exact(self.wav, self.wav)

    def test_flac_plays_bit_exact_in_every_mode(self):
        self.check_bit_exact(self.flac, self.wav)

    def test_lost_packets_are_resent_from_the_backlog(self):
        done, out = play_in_receiver(MODES[0][1] + ["--log", "debug"], self.wav, loss=3)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        path = os.path.join(self.tmp, "out-loss.pcm")
        with open(path, "wb") as f:
            f.write(out)
        exact, report = compare(self.wav, path)
        print(f"3% loss, {done.dropped} packets dropped, {done.stderr.count('D/libzelcast: resend ')} resend "
              f"lines: {report.strip()}")
        self.assertGreater(done.dropped, 0)
        self.assertIn("D/libzelcast: resend ", done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertTrue(exact, report)

    def test_mp3_matches_the_ffmpeg_decode(self):
        mp3 = os.path.join(self.tmp, "mixed.mp3")
        ffmpeg("-i", self.wav, "-b:a", "192k", mp3)
        expected = os.path.join(self.tmp, "mp3-ffmpeg.raw")
        ffmpeg("-i", mp3, "-f", "s16le", "-ar", "44100", "-ac", "2", expected)
        done, out = play_in_receiver(["--alac"], mp3)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        path = os.path.join(self.tmp, "out-mp3.pcm")
        with open(path, "wb") as f:
            f.write(out)
        exact, report = compare(expected, path, "--raw")
        print(f"MP3: {report.strip()}")
        self.assertTrue(exact, report)

    def test_pause_and_resume_lose_at_most_a_tenth_of_a_second(self):
        with receiver.Receiver() as rx:
            run = DriverRun(rx, ["--alac"], [f"play:{self.wav}", "sleep:4", "pause", "sleep:2", "resume",
                                            "wait-end:30", "sleep:2", "stop"])
            self.assertEqual(run.finish(), 0, "\n".join(run.lines))
            time.sleep(0.5)
            out = rx.output()
        source = pcm_of_wav(self.wav)
        missing = missing_packets(source, out)
        seconds = len(missing) * PACKET / RATE
        print(f"pause 2 s: {len(missing)} source packets missing ({seconds:.3f} s)")
        self.assertLessEqual(seconds, 0.1, missing)

    def test_volume_seek_and_a_second_source_while_streaming(self):
        second = mixed_source(os.path.join(self.tmp, "second.wav"), seed=2)
        with receiver.Receiver() as rx:
            run = DriverRun(rx, ["--alac"], [f"play:{self.wav}", "sleep:2", "volume:-20", "volume:-5",
                                            "seek:8", "sleep:2", f"play:{second}", "sleep:4", "stop"])
            self.assertEqual(run.finish(), 0, "\n".join(run.lines))
            time.sleep(0.5)
            out = rx.output()
        first_pcm, second_pcm = pcm_of_wav(self.wav), pcm_of_wav(second)
        packet_at = lambda pcm, s: pcm[int(s * RATE / PACKET) * PACKET_BYTES:][:PACKET_BYTES]  # noqa: E731
        self.assertGreaterEqual(out.find(packet_at(first_pcm, 1.0)), 0, "the first second played")
        self.assertLess(out.find(packet_at(first_pcm, 6.0)), 0, "the seek skipped ahead")
        self.assertGreaterEqual(out.find(packet_at(first_pcm, 8.5)), 0, "the seek's target played")
        self.assertGreaterEqual(out.find(packet_at(second_pcm, 2.0)), 0, "the second source played")

    def test_zelcast_play_on_a_terminal_redraws_once_a_second_and_takes_keys(self):
        source = mixed_source(os.path.join(self.tmp, "long.wav"), tail_silence=20)
        master, slave = pty.openpty()
        screen = bytearray()
        lock = threading.Lock()

        def read():
            while True:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    return
                if not data:
                    return
                with lock:
                    screen.extend(data)

        def wait_for(text, after=0, timeout=5.0):
            """The offset just past `text` in what the terminal got after `after`, or None."""
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                with lock:
                    at = screen.find(text, after)
                if at >= 0:
                    return at + len(text)
                time.sleep(0.05)
            return None

        def shown():
            with lock:
                return screen.decode(errors="replace")

        with receiver.Receiver() as rx:
            proc = rx.popen([PLAY, "--alac", "--title", "Tones", "--artist", "Test", "127.0.0.1", source],
                            stdin=slave, stderr=slave, stdout=subprocess.DEVNULL)
            os.close(slave)
            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            try:
                at = wait_for(b"playing", timeout=10)
                self.assertIsNotNone(at, shown())
                with lock:
                    before = screen.count(b"playing ")
                time.sleep(3)
                with lock:
                    redraws = screen.count(b"playing ") - before
                print(f"progress line redrawn {redraws} times in 3 s")
                # Once a second, with room for a loaded machine.
                self.assertGreaterEqual(redraws, 2, shown())
                self.assertLessEqual(redraws, 6, shown())
                with lock:
                    mark = len(screen)
                os.write(master, b" ")
                paused = wait_for(b"paused", mark, 3)
                self.assertIsNotNone(paused, shown())
                os.write(master, b" ")
                self.assertIsNotNone(wait_for(b"playing", paused, 3), shown())
                # The line names the track and shows the volume a key set.
                self.assertIn("Tones - Test  playing", shown())
                self.assertIn("vol -15.0 dB", shown())
                with lock:
                    mark = len(screen)
                os.write(master, b"\x1b[A")
                self.assertIsNotNone(wait_for(b"vol -13.0 dB", mark, 3), shown())
                # The speaker's commands wake the player as its keys do.
                self.assertTrue(rx.wait_remote_control(15), "the receiver never found the remote-control service")
                with lock:
                    mark = len(screen)
                rx.remote_control("Pause")
                asked = wait_for(b"remote: pause", mark, 5)
                self.assertIsNotNone(asked, shown())
                paused = wait_for(b"paused", asked, 3)
                self.assertIsNotNone(paused, shown())
                rx.remote_control("PlayPause")
                self.assertIsNotNone(wait_for(b"playing", paused, 5), shown())
                os.write(master, b"q")
                self.assertEqual(proc.wait(timeout=15), 0, shown())
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                reader.join(5)
                os.close(master)
        self.assertIn("zelcast-play: stopped", shown())
        # The library's connection lines stay off the terminal by default.
        self.assertNotIn("I/libzelcast", shown())

    def test_zelcast_play_says_a_cut_source_ended_early(self):
        # A WAV file whose header announces 4 s and that holds 2.5 s: a copy
        # cut short.
        cut = os.path.join(self.tmp, "cut.wav")
        samples = array.array("h", (int(9000 * math.sin(2 * math.pi * 440 * i / RATE / 2)) for i in range(8 * RATE)))
        write_wav(cut, samples)
        with open(cut, "r+b") as f:
            f.truncate(44 + int(2.5 * RATE) * 4)
        done, out = play_in_receiver(["--alac"], cut)
        self.assertEqual(done.returncode, 3, done.stderr[-2000:])
        self.assertRegex(done.stderr, r"the source ended early at 0:02 of 0:04")
        self.assertNotIn("to its end", done.stderr)
        path = os.path.join(self.tmp, "out-cut.pcm")
        with open(path, "wb") as f:
            f.write(out)
        exact, report = compare(cut, path)
        self.assertTrue(exact, report)
        # The library's own word for it: event 10 with the position reached
        # and the announced length in ms, then the end (event 5).
        with receiver.Receiver() as rx:
            run = DriverRun(rx, ["--alac"], [f"play:{cut}", "wait-end:30"])
            try:
                self.assertEqual(run.finish(), 0, "\n".join(run.lines))
            finally:
                run.proc.stdout.close()
        # (The receiver's remote-control commands, e.g. its repeat state,
        # arrive as events of their own beside these.)
        events = [line.split() for line in run.lines if line.startswith("event ") and line.split()[1] in ("5", "10")]
        self.assertEqual([e[1] for e in events], ["10", "5"], run.lines)
        self.assertAlmostEqual(int(events[0][2]), 2500, delta=10)
        self.assertEqual(events[0][3], "4000")

    def test_zelcast_play_exits_130_on_sigint_and_143_on_sigterm(self):
        source = mixed_source(os.path.join(self.tmp, "long.wav"), tail_silence=20)
        with receiver.Receiver() as rx:
            for sig, code, said in ((signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")):
                with self.subTest(signal=sig.name):
                    proc = rx.popen([PLAY, "--alac", "127.0.0.1", source], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
                    run = procio.ProcessLines(proc, proc.stderr)
                    streaming = run.wait(lambda line: "streaming" in line, 10)
                    proc.send_signal(sig if streaming else signal.SIGKILL)
                    got = run.finish(timeout=15)
                    text = "\n".join(run.lines)
                    self.assertIsNotNone(streaming, text)
                    self.assertEqual(got, code, text)
                    self.assertIn(f"zelcast-play: {said}", text)

    def test_a_long_pause_ends_in_stop_and_disconnect(self):
        with receiver.Receiver(log_verbosity=2) as rx:
            run = DriverRun(rx, ["--alac"], [f"play:{self.wav}", "sleep:2", "pause", "wait-disconnect:16"])
            self.assertEqual(run.finish(), 0, "\n".join(run.lines))
            log = rx.log()
        self.assertIn("TEARDOWN", log)

    def test_remote_control_commands_reach_the_application(self):
        commands = [("Next", [], "event 2 - "), ("Previous", [], "event 1 - "), ("PlayPause", [], "event 4 - "),
                    ("Pause", [], "event 3 - "), ("Play", [], "event 20 play "), ("Stop", [], "event 21 stop "),
                    ("Resume", [], "event 22 playresume "), ("FastForward", [], "event 23 beginff "),
                    ("Rewind", [], "event 24 beginrew "), ("VolumeUp", [], "event 25 volumeup "),
                    ("VolumeDown", [], "event 26 volumedown "), ("ToggleMute", [], "event 27 mutetoggle "),
                    ("ShuffleSongs", [], "event 28 shuffle_songs "),
                    # The shuffle and repeat states the receiver sets as properties.
                    ("Shuffle", ["b", "true"], "event 29 1 "), ("LoopStatus", ["s", "One"], "event 30 1 "),
                    ("LoopStatus", ["s", "All"], "event 30 2 "), ("Shuffle", ["b", "false"], "event 29 0 "),
                    # Last: the driver stops once it has seen a volume.
                    ("SetAirplayVolume", ["d", "-12.5"], "event 6 -12.500000 ")]
        with receiver.Receiver(log_verbosity=3) as rx:
            run = DriverRun(rx, ["--alac"], [f"play:{self.wav}", "wait-event:6:40", "sleep:1", "stop"])
            dacp = run.wait_line("dacp ")
            self.assertIsNotNone(dacp, "\n".join(run.lines))
            _, port, dacp_id = dacp.split()
            self.assertIsNotNone(run.wait_line("play:"), "\n".join(run.lines))
            rx.publish_remote(dacp_id, int(port))
            self.assertTrue(rx.wait_remote_control(15), "the receiver never found the remote-control service")
            for method, args, event in commands:
                if method in ("Shuffle", "LoopStatus"):
                    rx.busctl("set-property", "org.gnome.ShairportSync", "/org/gnome/ShairportSync",
                              "org.gnome.ShairportSync.AdvancedRemoteControl", method, *args)
                else:
                    rx.remote_control(method, *args)
                self.assertIsNotNone(run.wait_line(event, 10), f"{method}: " + "\n".join(run.lines))
            # The speaker's idea of the sender's play state comes from the
            # answers to its status requests.
            state, loop = (rx.busctl("get-property", "org.gnome.ShairportSync", "/org/gnome/ShairportSync",
                                     "org.gnome.ShairportSync.AdvancedRemoteControl", name).strip()
                           for name in ("PlaybackStatus", "LoopStatus"))
            self.assertEqual(run.finish(), 0, "\n".join(run.lines))
            log = rx.log()
        self.assertEqual(state, 's "Playing"')
        # The repeat state the speaker set stays: the sender's answers carry it.
        self.assertEqual(loop, 's "All"')
        # Each command once, in the order sent (the receiver may set its own
        # repeat or shuffle state in between: those are events too).
        wanted = [e for _, _, e in commands]
        seen = [line + " " for line in run.lines if any((line + " ").startswith(e) for e in wanted)]
        self.assertEqual([next(e for e in wanted if s.startswith(e)) for s in seen], wanted, "\n".join(run.lines))
        self.assertIn("event 6 -12.500000 127.0.0.1", run.lines)
        self.assert_answers_understood(log)

    def assert_answers_understood(self, log):
        """The receiver's log shows no answer to its questions it could not
        read."""
        for complaint in ("Too short a response", "Can't find any content", "Unexpected payload response"):
            self.assertNotIn(complaint, log)

    def test_a_minute_of_polling_and_a_slow_listener_leave_the_stream_exact(self):
        # A minute of noise, every frame unlike any other, so the comparison
        # finds one place for the source in the output.
        source = os.path.join(self.tmp, "minute.wav")
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=62:c=pink:a=0.3:seed=7", "-ar", "44100", "-ac", "2",
               "-c:a", "pcm_s16le", source)
        volumes = [-28.0 + 2.5 * i for i in range(10)]
        with receiver.Receiver(log_verbosity=3) as rx:
            run = DriverRun(rx, ["--scan", "--sleep-in-volume", "5"], [f"play:{source}", "wait-end:90", "stop"])
            dacp = run.wait_line("dacp ")
            self.assertIsNotNone(dacp, "\n".join(run.lines))
            _, port, dacp_id = dacp.split()
            started = run.wait(lambda line: line.startswith("play:") and line.endswith("result 0"), 30)
            self.assertIsNotNone(started, "\n".join(run.lines))
            rx.publish_remote(dacp_id, int(port))
            self.assertTrue(rx.wait_remote_control(15), "the receiver never found the remote-control service")
            # Ten volume changes while the listener sleeps over the first.
            for v in volumes:
                rx.remote_control("SetAirplayVolume", "d", str(v))
            self.assertIsNotNone(run.wait_line("slow listener returned", 15), "\n".join(run.lines))
            # The receiver's idea of the sender's volume follows its answers
            # (0 to 100 on the remote's scale): found through the scan, the
            # speaker finds itself in the list of the sender's speakers.
            wanted = (volumes[-1] + 30) * 100 / 30
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                heard = rx.busctl("get-property", "org.gnome.ShairportSync", "/org/gnome/ShairportSync",
                                  "org.gnome.ShairportSync.AdvancedRemoteControl", "Volume").strip()
                if abs(float(heard.split()[1]) - wanted) <= 1:
                    break
                time.sleep(0.2)
            ended = run.wait(lambda line: line.startswith("event 5 "), 90)
            self.assertEqual(run.finish(), 0, "\n".join(run.lines))
            time.sleep(0.5)
            log = rx.log()
            out_path = os.path.join(self.tmp, "out-minute.pcm")
            with open(out_path, "wb") as f:
                f.write(rx.output())
        seen = [float(line.split()[2]) for line in run.lines if line.startswith("event 6 ")]
        self.assertEqual(seen, volumes, "\n".join(run.lines))
        self.assertLessEqual(abs(float(heard.split()[1]) - wanted), 1, heard)
        # On pace: the end comes a lead (about 1.6 s) after the source's 62 s.
        self.assertIsNotNone(ended, "\n".join(run.lines))
        took = ended[0] - started[0]
        print(f"62 s source ended after {took:.2f} s")
        self.assertGreater(took, 62.0)
        self.assertLess(took, 66.0)
        exact, report = compare(source, out_path)
        print(f"minute with a slow listener: {report.strip()}")
        self.assertTrue(exact, report)
        asked = log.count('"getproperty?properties=dmcp.volume"')
        status = log.count('"playstatusupdate?revision-number=')
        print(f"receiver asked {asked} volume and {status} status questions")
        self.assertGreater(asked, 20, log[-3000:])
        self.assert_answers_understood(log)


def run_tests(tools=None):
    """Runs the test cases of the script started (its __main__ module), or
    exits with the skip code when no receiver can run here, or with 2 when a
    tool is not named. tools: (path, variable name) pairs the script needs
    (by default the player, the driver and the comparer)."""
    reason = receiver.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(receiver.SKIP)
    for tool, name in tools or ((PLAY, "ZELCAST_PLAY"), (DRIVER, "ZEL_E2E_DRIVER"), (COMPARE, "ZEL_PCM_COMPARE")):
        if not tool or not os.access(tool, os.X_OK):
            print(f"{name} does not name the tool (run through ctest)")
            sys.exit(2)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    run_tests()
