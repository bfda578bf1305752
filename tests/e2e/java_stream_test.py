#!/usr/bin/env python3
"""End to end from Java: the package's client (zelcast.E2eDriver, in the test
jar) streams to the real receiver (receiver.py) bit-exact, also to the
receiver found by name with a scan (one that asks for a password: played
with it, refused with AUTH without it), pauses and resumes, and a volume set
on the receiver reaches the Java listener; a Java group plays to two
receivers bit-exact and in step (the group test's bounds).

ctest sets ZEL_JAVA, ZEL_JAVA_CLASSPATH, ZEL_JAVA_LIBPATH, ZEL_PCM_COMPARE
and ZEL_SYNC_READER. Exit status 77: the machine cannot run receivers."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import group_test  # noqa: E402
import interop_test  # noqa: E402
import procio  # noqa: E402
import receiver  # noqa: E402
import syncmeasure as sm  # noqa: E402

JAVA = os.environ.get("ZEL_JAVA", "")
CLASSPATH = os.environ.get("ZEL_JAVA_CLASSPATH", "")
LIBPATH = os.environ.get("ZEL_JAVA_LIBPATH", "")


class JavaDriverRun(interop_test.DriverRun):
    """The Java driver in a receiver's namespace, its lines read as they come."""

    def __init__(self, rx, args, commands, target=None):  # noqa: super().__init__ would start the C driver
        """target: the driver's arguments naming the speaker (the receiver's address and port by default)."""
        target = target or ["127.0.0.1", str(rx.port)]
        procio.ProcessLines.__init__(
            self, rx.popen([JAVA, "-Xcheck:jni", "-Djava.library.path=" + LIBPATH, "-cp", CLASSPATH,
                            "zelcast.E2eDriver", *args, *target, *commands],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))


class JavaStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-e2e-java-")
        cls.wav = interop_test.mixed_source(os.path.join(cls.tmp, "mixed.wav"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_jni_clean(self, lines):
        warnings = [line for line in lines if "WARNING" in line or "FATAL ERROR" in line]
        self.assertEqual(warnings, [], "-Xcheck:jni reported")

    def test_streams_bit_exact(self):
        with receiver.Receiver() as rx:
            run = JavaDriverRun(rx, ["--alac", "--encrypt", rx.key_file()],
                                [f"play:{self.wav}", "wait-end:30", "sleep:2", "stop"])
            self.assertEqual(run.finish(), 0, "\n".join(run.lines))
            time.sleep(0.5)
            path = os.path.join(self.tmp, "out-java.pcm")
            with open(path, "wb") as f:
                f.write(rx.output())
        exact, report = interop_test.compare(self.wav, path)
        print(f"Java, ALAC+AES: {report.strip()}")
        self.assertTrue(exact, report)
        self.check_jni_clean(run.lines)

    def test_a_scan_finds_the_receiver_by_name_and_plays_to_it_bit_exact(self):
        name = "Java Test Speaker"
        with receiver.Receiver(name=name) as rx:
            run = JavaDriverRun(rx, [], [f"play:{self.wav}", "wait-end:30", "sleep:2", "stop"],
                                target=["--speaker", name])
            self.assertEqual(run.finish(), 0, "\n".join(run.lines))
            time.sleep(0.5)
            path = os.path.join(self.tmp, "out-java-scan.pcm")
            with open(path, "wb") as f:
                f.write(rx.output())
        found = [line for line in run.lines if line.startswith("found ")]
        self.assertEqual(len(found), 1, "\n".join(run.lines))
        # The receiver lists PCM and ALAC (cn=0,1) and no or RSA encryption
        # (et=0,1): ALAC in the clear.
        self.assertRegex(found[0], rf"^found {name} at 127\.0\.0\.1:{receiver.RTSP_PORT} model ShairportSync "
                                   r"codecs 3 encryption 3 txt [1-9]\d* playable ALAC$")
        exact, report = interop_test.compare(self.wav, path)
        print(f"Java, found by a scan: {report.strip()}")
        self.assertTrue(exact, report)
        self.check_jni_clean(run.lines)

    def test_a_password_speaker_found_by_a_scan_plays_with_its_password_and_is_refused_without(self):
        name = "Java Password Speaker"
        with receiver.Receiver(name=name, password="s3cret") as rx:
            refused = JavaDriverRun(rx, [], ["stop"], target=["--speaker", name])
            self.assertNotEqual(refused.finish(), 0)
            self.assertIn("connect result 15", refused.lines, "\n".join(refused.lines))
            run = JavaDriverRun(rx, ["--password", "s3cret"], [f"play:{self.wav}", "wait-end:30", "sleep:2", "stop"],
                                target=["--speaker", name])
            self.assertEqual(run.finish(), 0, "\n".join(run.lines))
            time.sleep(0.5)
            path = os.path.join(self.tmp, "out-java-password.pcm")
            with open(path, "wb") as f:
                f.write(rx.output())
        found = [line for line in run.lines if line.startswith("found ")]
        self.assertEqual(len(found), 1, "\n".join(run.lines))
        self.assertTrue(found[0].endswith("playable ALAC, password"), found[0])
        exact, report = interop_test.compare(self.wav, path)
        print(f"Java, password speaker found by a scan: {report.strip()}")
        self.assertTrue(exact, report)
        self.check_jni_clean(run.lines + refused.lines)

    def test_pause_resume_and_a_volume_event_from_the_receiver(self):
        with receiver.Receiver() as rx:
            run = JavaDriverRun(rx, ["--alac"], [f"play:{self.wav}", "wait-volume:30", "sleep:1", "pause",
                                                "sleep:2", "resume", "wait-end:30", "sleep:2", "stop"])
            dacp = run.wait_line("dacp ")
            self.assertIsNotNone(dacp, "\n".join(run.lines))
            _, port, dacp_id = dacp.split()
            self.assertIsNotNone(run.wait_line("play:"), "\n".join(run.lines))
            rx.publish_remote(dacp_id, int(port))
            self.assertTrue(rx.wait_remote_control(15), "the receiver never found the remote-control service")
            rx.remote_control("SetAirplayVolume", "d", "-12.5")
            self.assertIsNotNone(run.wait_line("event volume -12.5 127.0.0.1 on zelcast-event", 10),
                                 "\n".join(run.lines))
            self.assertEqual(run.finish(), 0, "\n".join(run.lines))
            time.sleep(0.5)
            out = rx.output()
        missing = interop_test.missing_packets(interop_test.pcm_of_wav(self.wav), out)
        seconds = len(missing) * interop_test.PACKET / interop_test.RATE
        print(f"Java, pause 2 s: {len(missing)} source packets missing ({seconds:.3f} s)")
        self.assertLessEqual(seconds, 0.1, missing)
        self.check_jni_clean(run.lines)


class JavaGroupRun(procio.ProcessLines):
    """The Java driver's group mode in the first receiver's namespace."""

    def __init__(self, rxs, source, commands):
        targets = [f"127.0.0.1:{rx.port}" for rx in rxs]
        super().__init__(rxs[0].popen([JAVA, "-Xcheck:jni", "-Djava.library.path=" + LIBPATH, "-cp", CLASSPATH,
                                       "zelcast.E2eDriver", "--group", source, *targets, "--", *commands],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))


class JavaGroup(unittest.TestCase):
    """A group made from Java, measured as the group test measures the C one."""
    start_receivers = group_test.Group.start_receivers
    assert_bit_exact = group_test.Group.assert_bit_exact
    assert_in_step = group_test.Group.assert_in_step

    def test_a_java_group_plays_to_two_receivers_bit_exact_and_in_step(self):
        tmp = tempfile.mkdtemp(prefix="zel-e2e-java-group-")
        self.addCleanup(shutil.rmtree, tmp, True)
        source = group_test.noise_source(os.path.join(tmp, "noise.wav"), 30)
        rxs = self.start_receivers(2)
        run = JavaGroupRun(rxs, source, ["play", "wait-end"])
        try:
            code = run.finish(300)
        finally:
            if run.proc.poll() is None:
                run.proc.kill()
                run.proc.wait()
        for rx in reversed(rxs):
            rx.stop()
        text = "\n".join(run.texts())
        self.assertEqual(code, 0, f"the Java group driver failed:\n{text[-3000:]}")
        self.assertIn("members 2", text)
        self.assertNotIn("WARNING", text, "-Xcheck:jni reported")
        src = sm.pcm_of_wav(source)
        for rx in rxs:
            self.assert_bit_exact(rx, source)
        tracks = [sm.Track(src, rx.output_path, rx.stamps_path, name=rx.name) for rx in rxs]
        self.assert_in_step(tracks[1], tracks[0], "Java group: ")


if __name__ == "__main__":
    reason = receiver.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(receiver.SKIP)
    if not (JAVA and CLASSPATH and LIBPATH and interop_test.COMPARE and group_test.READER):
        print("ZEL_JAVA, ZEL_JAVA_CLASSPATH, ZEL_JAVA_LIBPATH, ZEL_PCM_COMPARE or ZEL_SYNC_READER missing "
              "(run through ctest)")
        sys.exit(2)
    unittest.main(verbosity=2)
