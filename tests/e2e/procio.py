"""A child process's output read line by line on a thread of its own, each
line stamped with the time it came, and waits for a line with a time-out."""

import threading
import time


class ProcessLines:
    """The lines of `stream` (the process's standard output unless given) as
    they come. A wait ends at its time-out, or at once when the process has
    ended and all its output is read."""

    def __init__(self, proc, stream=None):
        self.proc = proc
        self.stamped = []  # (monotonic time, text)
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, args=(stream or proc.stdout,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for line in stream:
            with self._cv:
                self.stamped.append((time.monotonic(), line.rstrip("\n")))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait(self, match, timeout=20.0):
        """The first (time, line) for which match(line) holds, or None."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for t, line in self.stamped:
                    if match(line):
                        return t, line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cv.wait(min(left, 0.2))

    def texts(self):
        """The lines so far, without their times."""
        with self._cv:
            return [line for _, line in self.stamped]

    @property
    def lines(self):
        return self.texts()

    def finish(self, timeout=60):
        """Waits for the process to end (killing it when it does not within
        `timeout`, and then raising subprocess.TimeoutExpired) and for its
        output to be read; returns its exit status."""
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        return self.proc.returncode


