"""Where a firmware's console comes from, for the runners (tools/run, tools/stream).

    ProcessSource   a command whose standard output is the console and whose
                    standard input is the console's input: the host program, or
                    tools/mps2-run with the emulated board's image
    SerialSource    a real board's USB serial port (pyserial)

Both have the same calls: start(), read(wait) -> bytes, None (nothing came in
`wait` seconds) or b"" (the console has ended), write(data), ended() -> why it
ended in words, and stop().  Output is standard output written byte for byte.
"""

from __future__ import annotations

import errno
import os
import select
import signal
import subprocess
import sys
import time

BAUD = 115200  # ignored by the board's USB console, needed by the port's driver
POLL_S = 0.2
WRITE_TIMEOUT_S = 5.0  # a board that takes no input for this long has gone


class SourceError(Exception):
    """The source could not be started or opened; the message says why."""


class Stopped(Exception):
    """A signal asked the tool to stop."""


def _stop_on_signal(signum, frame):
    raise Stopped(signal.Signals(signum).name)


def stop_on_signals() -> None:
    """SIGTERM and SIGHUP raise Stopped; a closed output shows as BrokenPipeError."""
    signal.signal(signal.SIGTERM, _stop_on_signal)
    signal.signal(signal.SIGHUP, _stop_on_signal)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


class ProcessSource:
    """A command whose standard output is the firmware's console."""

    def __init__(self, command: list[str], env: dict | None = None):
        self.command = command
        self.env = env
        self.process = None
        self.name = os.path.basename(command[0])

    def start(self) -> None:
        try:
            # A session of its own, so that stopping it reaches everything it
            # started (the emulator behind a wrapper script, for one).
            # Standard input is a pipe held open: the child never reads a
            # terminal's keys, nor an early end of input.
            self.process = subprocess.Popen(
                self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0,
                start_new_session=True, env=self.env,
            )
        except FileNotFoundError:
            raise SourceError(f"{self.command[0]}: no such file") from None
        except PermissionError:
            raise SourceError(f"{self.command[0]}: not executable") from None
        except OSError as error:
            raise SourceError(f"{self.command[0]}: cannot run it: {error.strerror}") from None

    def read(self, wait: float):
        """Bytes that came; None when none came in `wait` seconds; b"" at the end."""
        fd = self.process.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], wait)
        if not ready:
            return None
        return os.read(fd, 65536)

    def write(self, data: bytes) -> None:
        """Sends to the firmware's input; a process that has ended shows in read()."""
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self.process.stdin.fileno(), view):]
        except OSError:  # BrokenPipeError: the process has closed its input or ended
            pass

    def ended(self) -> str:
        """Why the output ended, in words."""
        try:
            status = self.process.wait(timeout=1.0)
        except subprocess.TimeoutExpired:
            return f"{self.name} closed its output and went on running"
        if status < 0:
            try:
                name = signal.Signals(-status).name
            except ValueError:
                name = f"signal {-status}"
            return f"{self.name} was killed by {name}"
        return f"{self.name} exited with status {status}"

    def stop(self) -> None:
        if self.process is None:
            return
        pgid = self.process.pid
        if self.process.poll() is None:
            _signal_group(pgid, signal.SIGTERM)
            try:
                self.process.wait(timeout=2.0)
            except subprocess.TimeoutExpired:
                pass
        # Whatever is left of the group, the leader included, ends here.
        _signal_group(pgid, signal.SIGKILL)
        self.process.wait()
        for pipe in (self.process.stdin, self.process.stdout):
            try:
                pipe.close()
            except OSError:
                pass


def _signal_group(pgid: int, sig: int) -> None:
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


class SerialSource:
    """A real board's USB serial port; `say` announces a wait for the port."""

    def __init__(self, port: str, wait_s: float, say=lambda message: None):
        self.port = port
        self.wait_s = wait_s
        self.say = say
        self.serial = None
        self.name = port
        self.gone = None

    def start(self) -> None:
        try:
            import serial
        except ImportError:
            raise SourceError(
                "pyserial is not installed for /usr/bin/python3: "
                "install Debian's package python3-serial (apt-get install python3-serial)"
            ) from None
        self._module = serial
        deadline = time.monotonic() + self.wait_s
        announced = False
        while True:
            try:
                # pyserial sets the port raw: no line-end translation, no echo.
                self.serial = serial.Serial(self.port, BAUD, timeout=POLL_S,
                                            write_timeout=WRITE_TIMEOUT_S, exclusive=True)
                return
            except (serial.SerialException, OSError) as error:
                code = getattr(error, "errno", None)
                if code in (errno.ENOENT, errno.ENXIO, errno.ENODEV) and time.monotonic() < deadline:
                    if not announced:
                        self.say(f"waiting up to {self.wait_s:g} s for {self.port} to appear")
                        announced = True
                    time.sleep(POLL_S)
                    continue
                raise SourceError(_open_error(self.port, error, code)) from None

    def read(self, wait: float):
        if self.gone is not None:
            return b""
        serial = self._module
        try:
            data = self.serial.read(1)
            if not data:
                return None
            waiting = self.serial.in_waiting
            if waiting:
                data += self.serial.read(waiting)
            return data
        except (serial.SerialException, OSError) as error:
            # A board that resets or is unplugged takes its USB device away.
            self.gone = str(error)
            return b""

    def write(self, data: bytes) -> None:
        """Sends to the board; a port that fails here shows as gone in read()."""
        serial = self._module
        try:
            self.serial.write(data)
        except (serial.SerialException, OSError) as error:
            self.gone = str(error)

    def ended(self) -> str:
        return f"{self.port} went away mid-run (board reset or unplugged?)"

    def stop(self) -> None:
        if self.serial is not None:
            try:
                self.serial.close()
            except Exception:  # a vanished device may fail to close; it is closed all the same
                pass
            self.serial = None


def _open_error(port: str, error: Exception, code) -> str:
    if code in (errno.ENOENT, errno.ENXIO, errno.ENODEV):
        return f"cannot open {port}: no such device; is the board plugged in?"
    if code == errno.EACCES:
        return (f"cannot open {port}: permission denied; "
                "add yourself to the group that owns it (often dialout)")
    if code in (errno.EBUSY, errno.EAGAIN, errno.EWOULDBLOCK):
        return f"cannot open {port}: another program has it open"
    text = str(error).strip() or type(error).__name__
    if code == errno.ENOTTY or "Inappropriate ioctl" in text:
        return f"cannot open {port}: not a serial port"
    return f"cannot open {port}: {text}"


class Output:
    """Standard output, written byte for byte and flushed as it comes."""

    def __init__(self):
        self.fd = sys.stdout.fileno()
        self.closed = False

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            try:
                written = os.write(self.fd, view)
            except BrokenPipeError:
                self.closed = True
                return
            view = view[written:]
