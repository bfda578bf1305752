#!/usr/bin/env python3
"""End to end against a real receiver: what the speaker is told about the
track (the source's own tags and picture, or the application's, and the
stream's progress), and a receiver that asks for a password.

The receiver writes what it is told to its metadata pipe, which the harness
reads (tests/e2e/receiver.py). Exit status 77: the machine cannot run
receivers (not root)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver  # noqa: E402
from interop_test import PLAY, DriverRun, compare, ffmpeg, mixed_source, run_tests  # noqa: E402

RATE = 44100
PACKET = 352
LEAD_IN_PACKETS = 16  # the silence sent before the source at every start
TITLE, ARTIST, ALBUM = "Sóng for the Speaker", "The Ünusual Band", "First LP"


def duration_frames(path):
    """The source's length in frames, as its container states it."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    return round(float(out) * RATE)


def decoded_frames(path):
    """The source's length in frames as FFmpeg decodes it."""
    pcm = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-f", "s16le", "-ac", "2", "-ar",
                          str(RATE), "-"], capture_output=True, check=True).stdout
    return len(pcm) // 4


def progress_items(items):
    """The progress items as (start, current, end), RTP times mod 2^32."""
    out = []
    for ty, code, data in items:
        if (ty, code) == ("ssnc", "prgr"):
            out.append(tuple(int(v) % 2**32 for v in data.decode().split("/")))
    return out


def item(items, ty, code):
    """The data of the last item of this type and code, or None."""
    found = [d for t, c, d in items if (t, c) == (ty, code)]
    return found[-1] if found else None


def frames(a, b):
    return (b - a) % 2**32


class NowPlaying(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-e2e-np-")
        cls.wav = mixed_source(os.path.join(cls.tmp, "mixed.wav"))
        cls.cover = os.path.join(cls.tmp, "cover.jpg")
        ffmpeg("-f", "lavfi", "-i", "testsrc=s=320x320", "-frames:v", "1", cls.cover)
        tags = ["-metadata", f"title={TITLE}", "-metadata", f"artist={ARTIST}", "-metadata", f"album={ALBUM}"]
        cls.mp3 = os.path.join(cls.tmp, "tagged.mp3")
        ffmpeg("-i", cls.wav, "-i", cls.cover, "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-b:a", "192k",
               "-c:v", "copy", "-id3v2_version", "3", "-disposition:v", "attached_pic", *tags, cls.mp3)
        cls.flac = os.path.join(cls.tmp, "tagged.flac")
        ffmpeg("-i", cls.wav, "-i", cls.cover, "-map", "0", "-map", "1", "-c:v", "copy",
               "-disposition:v", "attached_pic", *tags, cls.flac)
        with open(cls.cover, "rb") as f:
            cls.cover_bytes = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # --- a receiver with a password -------------------------------------------

    def test_the_right_password_plays_bit_exact(self):
        secret = os.path.join(self.tmp, "password")
        with open(secret, "w") as f:
            f.write("secret\n")
        with receiver.Receiver(password="secret", keep_workdir=True) as rx:
            done = rx.run([PLAY, "--alac", "--encrypt", "--key", rx.key_file(), "--password-file", secret,
                           "127.0.0.1", self.wav], capture_output=True, text=True, timeout=120)
            time.sleep(0.5)
        try:
            self.assertEqual(done.returncode, 0, done.stderr[-2000:])
            exact, report = compare(self.wav, rx.output_path)
            print(f"password, ALAC+AES: {report.strip()}")
            self.assertTrue(exact, report)
            self.assertNotIn("secret", done.stderr)
        finally:
            shutil.rmtree(rx.workdir, ignore_errors=True)

    def test_a_wrong_or_missing_password_is_refused_within_a_second(self):
        with receiver.Receiver(password="secret") as rx:
            for given, message in [("wrong", "the speaker refused the password"),
                                   (None, "the speaker needs a password")]:
                with self.subTest(password=given):
                    env = rx.env()
                    env.pop("ZELCAST_PASSWORD", None)
                    if given:
                        env["ZELCAST_PASSWORD"] = given
                    done = rx.run([PLAY, "--alac", "127.0.0.1", self.wav], capture_output=True, text=True,
                                  timeout=30, env=env)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(message, done.stderr)
                    # The library's own figure: from the play call to its result.
                    run = DriverRun(rx, ["--alac"] + (["--password", given] if given else []),
                                    [f"play:{self.wav}"])
                    self.assertIsNotNone(run.wait_line("connect result 0"), "\n".join(run.lines))
                    t0 = time.monotonic()
                    line = run.wait_line("play:", 5)
                    elapsed = time.monotonic() - t0
                    run.finish()
                    run.proc.stdout.close()
                    print(f"password {given}: {line} after {elapsed * 1000:.0f} ms")
                    self.assertTrue(line and line.endswith("result 15"), "\n".join(run.lines))
                    self.assertLess(elapsed, 1.0)

    # --- a receiver that shows metadata --------------------------------------

    def play_with_metadata(self, source, args=(), commands=None):
        """Plays `source` with the driver in a receiver with metadata on;
        returns (the pipe's items, the receiver's log, the driver's lines)."""
        commands = commands or [f"play:{source}", "sleep:3", "stop"]
        with receiver.Receiver(metadata=True, log_verbosity=2) as rx:
            run = DriverRun(rx, ["--alac", *args], commands)
            self.assertEqual(run.finish(), 0, "\n".join(run.lines))
            run.proc.stdout.close()
            items = rx.wait_metadata(lambda its: len(progress_items(its)) >= 1, 5) or rx.metadata_items()
            log = rx.log()
        return items, log, run.lines

    def check_tags(self, items, title, artist, album, picture):
        self.assertEqual(item(items, "core", "minm"), title.encode())
        self.assertEqual(item(items, "core", "asar"), artist.encode())
        self.assertEqual(item(items, "core", "asal"), album.encode())
        self.assertEqual(item(items, "ssnc", "PICT"), picture)

    def test_the_sources_own_tags_and_picture_and_its_progress(self):
        for source in (self.mp3, self.flac):
            with self.subTest(source=os.path.basename(source)):
                items, log, _ = self.play_with_metadata(source)
                self.check_tags(items, TITLE, ARTIST, ALBUM, self.cover_bytes)
                start, current, end = progress_items(items)[0]
                length = decoded_frames(source)
                print(f"{os.path.basename(source)}: progress {start}/{current}/{end}, end - start "
                      f"{frames(start, end)}, decoded length {length} frames, container length "
                      f"{duration_frames(source)} frames")
                # The frames sent, not the container's estimate (an MP3's
                # encoder delay and padding are not sent).
                self.assertLessEqual(abs(frames(start, end) - length), PACKET)
                # The receiver's first frame is the stream's first RTP time,
                # the lead-in's; the source starts after it.
                first = re.search(r"first_packet_time set for frame (\d+)", log)
                self.assertIsNotNone(first, "the receiver did not log its first frame")
                self.assertEqual(frames(int(first.group(1)), start), LEAD_IN_PACKETS * PACKET)
                self.assertLess(frames(start, current), RATE // 2)
        # The FLAC's length is the WAV's, exactly.
        with open(self.wav, "rb") as f:
            data = f.read()
        self.assertEqual(duration_frames(self.flac), int.from_bytes(data[data.find(b"data") + 4:][:4], "little") // 4)

    def test_application_values_replace_the_tags_and_a_seek_moves_the_progress(self):
        png = os.path.join(self.tmp, "mine.png")
        ffmpeg("-f", "lavfi", "-i", "color=c=green:s=64x64", "-frames:v", "1", png)
        with open(png, "rb") as f:
            png_bytes = f.read()
        items, _, lines = self.play_with_metadata(
            self.mp3, commands=["track:Mine:Me:", f"artwork:{png}", f"play:{self.mp3}", "sleep:2", "seek:10",
                                "sleep:2", "stop"])
        self.check_tags(items, "Mine", "Me", ALBUM, png_bytes)
        progress = progress_items(items)
        self.assertGreaterEqual(len(progress), 2, progress)
        (s1, c1, e1), (s2, c2, e2) = progress[0], progress[-1]
        print(f"progress at the start {s1}/{c1}/{e1}, after the seek to 10 s {s2}/{c2}/{e2}")
        self.assertLessEqual(abs(frames(s2, c2) - 10 * RATE), PACKET)
        self.assertEqual(frames(s1, e1), frames(s2, e2))
        # Two seconds of stream passed between them (tolerant of a loaded machine).
        self.assertGreater(frames(c1, c2), int(1.5 * RATE))
        self.assertLess(frames(c1, c2), 4 * RATE)


if __name__ == "__main__":
    run_tests()
