#!/usr/bin/env bash
# The main job on one machine: installs what is needed, builds the library and
# zelcast-play, starts a local receiver (shairport-sync in a network namespace
# of its own), streams a sample to it and reports what the receiver played,
# compared with the FFmpeg command line's decode of the same file.
#
#   scripts/demo.sh [--pcm] [--encrypt] [SOURCE]
#     SOURCE    any file or URL FFmpeg reads (default: 15 s of a music sample
#               from Debian's planetblupi-music-ogg)
#     --pcm     send 16-bit PCM instead of Apple Lossless
#     --encrypt encrypt the audio (with the receiver's key)
# Needs root for the network namespace (it re-runs that part with sudo).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD=${ZEL_DEMO_DIR:-build-demo}

scripts/install-deps.sh
cmake -G Ninja -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
ninja -C "$BUILD" zelcast-play zelcast-pcm-compare

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
exec "${SUDO[@]}" python3 scripts/demo.py "$BUILD" "$@"
