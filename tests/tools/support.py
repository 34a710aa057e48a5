"""Shared by the tools' tests: paths, fixtures, and a tool run watched from outside."""

import os
import queue
import subprocess
import sys
import threading
import time

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.path.join(REPO, "tools")
FIXTURES = os.path.join(HERE, "fixtures")
FAKE = os.path.join(HERE, "fake_firmware.py")
RUN = os.path.join(TOOLS, "run")
PLOT = os.path.join(TOOLS, "plot")
STREAM = os.path.join(TOOLS, "stream")
FAKE_STREAM = os.path.join(HERE, "fake_stream_firmware.py")

sys.dont_write_bytecode = True  # nothing cached beside the tools or the tests
sys.path.insert(0, TOOLS)


def fixture_path(name: str) -> str:
    return os.path.join(FIXTURES, name + ".txt")


def fixture(name: str) -> bytes:
    with open(fixture_path(name), "rb") as f:
        return f.read()


def fake_command(path: str, *options: str) -> str:
    """A --command line for tools/run that replays the transcript at `path`."""
    return " ".join([PYTHON, FAKE, path, *options])


def run_tool(tool: str, *args: str, timeout: float = 60, env=None) -> subprocess.CompletedProcess:
    return subprocess.run([tool, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, env=env)


def shadowing(module: str, directory: str) -> dict:
    """An environment in which importing `module` fails, as if it were not installed."""
    package = os.path.join(directory, module)
    os.makedirs(package)
    with open(os.path.join(package, "__init__.py"), "w") as f:
        f.write(f"raise ImportError('no module named {module}')\n")
    return dict(os.environ, PYTHONPATH=directory)


def process_gone(pid: int) -> bool:
    """True once `pid` has ended (a zombie nobody reaps counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return True
    return state in ("Z", "X")


def wait_gone(pid: int, within: float = 3.0) -> bool:
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if process_gone(pid):
            return True
        time.sleep(0.02)
    return process_gone(pid)


class Watched:
    """A tool started in the background, its output collected as it comes."""

    def __init__(self, args, env=None):
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.stdout = bytearray()
        self._stderr_lines = queue.Queue()
        self.stderr = bytearray()
        self._out = threading.Thread(target=self._read_stdout, daemon=True)
        self._err = threading.Thread(target=self._read_stderr, daemon=True)
        self._out.start()
        self._err.start()

    # Plain reads on the descriptors: a reader never holds a lock that closing
    # the pipe would wait for.
    def _read_stdout(self):
        fd = self.process.stdout.fileno()
        while True:
            data = os.read(fd, 4096)
            if not data:
                return
            self.stdout += data

    def _read_stderr(self):
        fd = self.process.stderr.fileno()
        pending = b""
        while True:
            data = os.read(fd, 4096)
            if not data:
                if pending:
                    self._stderr_lines.put(pending.decode(errors="replace"))
                return
            self.stderr += data
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self._stderr_lines.put(line.decode(errors="replace"))

    def wait_stderr(self, text: str, timeout: float = 10.0) -> str:
        """Waits for a line of standard error containing `text`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {text!r} on standard error; got {bytes(self.stderr)!r}")
            try:
                line = self._stderr_lines.get(timeout=left)
            except queue.Empty:
                continue
            if text in line:
                return line

    def wait_stdout(self, data: bytes, timeout: float = 10.0) -> None:
        deadline = time.monotonic() + timeout
        while data not in self.stdout:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {data!r} on standard output; got {bytes(self.stdout)!r}")
            time.sleep(0.01)

    def finish(self, timeout: float = 30.0):
        """Waits for the end; returns (status, stdout bytes, stderr text)."""
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        self._close()
        return status, bytes(self.stdout), bytes(self.stderr).decode(errors="replace")

    def kill(self):
        """Stops the tool if it still runs: politely first, so that it stops what it started."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._close()

    def _close(self):
        self._out.join(5)
        self._err.join(5)
        if self._out.is_alive() or self._err.is_alive():
            return  # something the tool started still holds the pipes; leave them
        for pipe in (self.process.stdout, self.process.stderr):
            try:
                pipe.close()
            except OSError:
                pass
