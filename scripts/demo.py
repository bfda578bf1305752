#!/usr/bin/env python3
"""Streams a source to a local receiver with zelcast-play and reports what the
receiver played. Run by scripts/demo.sh after the build:
    demo.py BUILD_DIR [--pcm] [--encrypt] [SOURCE]"""

import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import receiver  # noqa: E402

SAMPLE = "/usr/share/planetblupi/music/music004.ogg"


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build, args = argv[1], argv[2:]
    encode = "--pcm" if "--pcm" in args else "--alac"
    encrypt = "--encrypt" in args
    rest = [a for a in args if a not in ("--pcm", "--alac", "--encrypt")]
    reason = receiver.unavailable_reason()
    if reason:
        print(f"demo: cannot start a local receiver: {reason}", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix="zeldemo-")
    try:
        if rest:
            source = rest[0]
        else:
            # A 15 s excerpt, cut without re-encoding: what is streamed is
            # still the sample's own compressed audio.
            source = os.path.join(work, "sample.ogg")
            ffmpeg("-ss", "30", "-t", "15", "-i", SAMPLE, "-c", "copy", source)
        reference = os.path.join(work, "reference.pcm")
        ffmpeg("-i", source, "-f", "s16le", "-ac", "2", "-ar", "44100", reference)

        with receiver.Receiver() as rx:
            play = [os.path.join(build, "zelcast-play"), encode]
            if encrypt:
                play += ["--encrypt", "--key", rx.key_file()]
            play += ["127.0.0.1", source]
            print("demo: " + " ".join(play[:2] + (["--encrypt"] if encrypt else []) + play[-2:]))
            done = rx.run(play, timeout=3600)
            played = os.path.join(work, "played.pcm")
            shutil.copy(rx.output_path, played)
            log = rx.log()
        if done.returncode != 0:
            print(f"demo: zelcast-play failed with exit status {done.returncode}; receiver log:\n{log[-3000:]}")
            return 1

        frames = os.path.getsize(played) // 4
        print(f"demo: the receiver played {frames} frames ({frames / 44100:.2f} s, with its own lead-in silence)")
        compare = subprocess.run([os.path.join(build, "tools", "zelcast-pcm-compare"), "--raw", reference, played])
        return compare.returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
