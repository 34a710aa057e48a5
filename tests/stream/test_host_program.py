"""The stream firmware as a program on this machine: values beyond single
precision, where its flash lives, and one flash for one process at a time."""

from __future__ import annotations

import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from stream_runs import HOST_FIRMWARE, MPS2_FIRMWARE, ROOT
from test_bad_input import console_of

SAMPLE = re.compile(rb"^#(\d+)  x=(\S+)  forecast=(\S+)(?:  error=(\S+)  interval=.*)?$")


def samples(lines: list[bytes]) -> list[tuple[bytes, ...]]:
    return [m.groups() for m in map(SAMPLE.match, lines) if m]


class LargeValues(unittest.TestCase):
    def test_values_beyond_single_precision_learn_like_their_changes(self):
        """base, base+1, ... learns exactly as 0, 1, ... does: the same errors to
        the last printed digit, and every value printed with its last digit."""
        count = 5000  # the origin moves after 4096 samples, in both runs alike
        small = console_of(b"".join(b"%d\n" % k for k in range(count)))
        for base in (100000000, 1765000000, -3000000000000):
            with self.subTest(base=base):
                large = console_of(b"".join(b"%d\n" % (base + k) for k in range(count)))
                pairs = list(zip(samples(small), samples(large)))
                self.assertEqual(len(pairs), count)
                for (n, x, _, error), (big_n, big_x, forecast, big_error) in pairs:
                    self.assertEqual(big_n, n)
                    self.assertEqual(int(big_x), base + int(x), "every digit of the value")
                    self.assertEqual(big_error, error, f"sample {n.decode()}")
                    if error is not None:
                        self.assertAlmostEqual(float(forecast) - base, int(x) - float(error), delta=0.2)
                self.assertIn(b"naive MSE 1 (next = last)", b"\n".join(large))


def start(command: list[str], flash: Path, env_extra: dict | None = None) -> subprocess.Popen:
    env = dict(os.environ, LARKSPUR_FLASH=str(flash), **(env_extra or {}))
    return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, start_new_session=True)


def read_until(process: subprocess.Popen, pattern: bytes, timeout: float = 60) -> bytes:
    out, deadline = b"", time.monotonic() + timeout
    while pattern not in out and time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.5)
        if ready:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
    return out


def stop(process: subprocess.Popen) -> None:
    process.kill()
    process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        stream.close()


class Flash(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="larkspur-flash-"))

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def run_values(self, program: Path, env: dict, values: bytes) -> tuple[bytes, bytes]:
        """(console, standard error) of a run of the values, up to the summary."""
        process = subprocess.Popen([str(program)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        try:
            process.stdin.write(values + b"end\n")
            process.stdin.flush()
            console = read_until(process, b"model/naive")  # the program idles after it
        finally:
            process.kill()
            process.wait()
            errors = process.stderr.read()
            for stream in (process.stdin, process.stdout, process.stderr):
                stream.close()
        return console, errors

    def test_the_flash_is_a_file_by_default_and_memory_only_when_asked(self):
        # The program in a build tree of its own: its default flash is the
        # folder above its own, as build/host/stream-flash.bin is for make stream.
        program = self.work / "host" / "stream" / "larkspur-stream"
        program.parent.mkdir(parents=True)
        shutil.copy(HOST_FIRMWARE, program)
        env = {k: v for k, v in os.environ.items() if k != "LARKSPUR_FLASH"}
        console, _ = self.run_values(program, env, b"1\n2\n3\n")
        self.assertIn(b"checkpoint saved at sample 3 (slot A)", console)
        self.assertTrue((self.work / "host" / "stream-flash.bin").exists())
        console, _ = self.run_values(program, env, b"4\n")
        self.assertIn(b"resumed at sample 3 (line 3) from slot A", console)

        memory = dict(env, LARKSPUR_FLASH="")
        for _ in range(2):
            console, errors = self.run_values(program, memory, b"1\n")
            self.assertIn(b"starting fresh: no checkpoint", console)
            self.assertIn(b"flash in memory only (LARKSPUR_FLASH is empty): checkpoints end with this run", errors)

    def test_a_second_process_on_the_same_flash_is_refused(self):
        commands = {"host": [str(HOST_FIRMWARE)]}
        if MPS2_FIRMWARE.exists():
            commands["mps2"] = [str(ROOT / "tools" / "mps2-run"), str(MPS2_FIRMWARE)]
        flash = self.work / "flash.bin"
        for first_target, first_command in commands.items():
            for second_target, second_command in commands.items():
                with self.subTest(first=first_target, second=second_target):
                    flash.unlink(missing_ok=True)
                    first = start(first_command, flash)
                    try:
                        self.assertIn(b"ready: 0 samples", read_until(first, b"ready: "))
                        second = subprocess.run(second_command, input=b"1\n", capture_output=True,
                                                env=dict(os.environ, LARKSPUR_FLASH=str(flash)), timeout=60)
                        self.assertEqual(second.returncode, 2)
                        self.assertIn(f"flash image {flash}: in use by another process".encode(), second.stderr)
                        self.assertNotIn(b"checkpoint saved", second.stdout)
                        first.stdin.write(b"7\nend\n")
                        first.stdin.flush()
                        self.assertIn(b"checkpoint saved at sample 1 (slot A)",
                                      read_until(first, b"model/naive"))
                    finally:
                        stop(first)


if __name__ == "__main__":
    unittest.main()
