"""What the bit guard says when the bits change: where, and what it likely means.

Each case runs check_bits.py's check against a recorded run of its own (a
short console, its hashes and C library) with a stand-in firmware that prints
a given console and then idles, as the firmware does.
"""

from __future__ import annotations

import contextlib
import hashlib
import io
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parent))

import check_bits  # noqa: E402

RECORDED = (b"GRU online-training demo on RP2350\r\n\r\n"
            b"Epoch     0  loss=15.168992\r\n"
            b"Epoch  1024  loss=0.051276\r\n"
            b"\r\nTest:\r\n"
            b"t= 0  x=+0.000  true=+0.199  pred=+0.198\r\n"
            b"parameters fnv1a64=79c05fe2fab395d6\r\n")
LIBRARY = "glibc 2.36"


def changed(old: bytes, new: bytes) -> bytes:
    assert RECORDED.count(old) == 1
    return RECORDED.replace(old, new)


class Diagnosis(unittest.TestCase):
    def setUp(self) -> None:
        self.scratch = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.scratch)
        self.record(RECORDED)

    def record(self, transcript: bytes) -> None:
        """The recorded run: expected.txt's line and transcript_host.txt."""
        body, params = transcript.rsplit(b"parameters fnv1a64=", 1)
        (self.scratch / "expected.txt").write_text(
            f"# target sha256 fnv1a64 C library\n"
            f"host {hashlib.sha256(body).hexdigest()} {params[:16].decode()} {LIBRARY}\n")
        (self.scratch / "transcript_host.txt").write_bytes(transcript)

    def check(self, console: bytes, library: str = LIBRARY) -> tuple[int, str]:
        """Runs the check against a firmware that prints CONSOLE; (exit status, output)."""
        firmware = self.scratch / "firmware"
        firmware.write_text("#!/usr/bin/python3\nimport sys, time\n"
                            f"sys.stdout.buffer.write({console!r}); sys.stdout.flush(); time.sleep(60)\n")
        firmware.chmod(0o755)
        output = io.StringIO()
        with mock.patch.object(check_bits, "HERE", self.scratch), \
                mock.patch.object(check_bits, "EXPECTED", self.scratch / "expected.txt"), \
                mock.patch.object(check_bits, "c_library", lambda target, compiler: library), \
                mock.patch.object(sys, "argv", ["check_bits.py", "host", str(firmware)]), \
                contextlib.redirect_stdout(output):
            status = check_bits.main()
        return status, output.getvalue()

    def test_the_recorded_run_passes(self):
        status, output = self.check(RECORDED)
        self.assertEqual(status, 0, output)
        self.assertIn("every bit as recorded", output)

    def test_a_new_c_library_with_the_same_bits_passes_and_is_named(self):
        status, output = self.check(RECORDED, library="glibc 2.41")
        self.assertEqual(status, 0, output)
        self.assertIn("every bit as recorded (C library glibc 2.41, recorded with glibc 2.36)", output)

    def test_a_changed_line_is_shown_with_the_recorded_one(self):
        cases = [  # (console now, C library now, line, recorded, now, likely cause)
            (changed(b"loss=0.051276", b"loss=0.051277"), "glibc 2.41", 4,
             "Epoch  1024  loss=0.051276", "Epoch  1024  loss=0.051277",
             "The C library changed since the recording (glibc 2.36, now glibc 2.41)"),
            (changed(b"loss=15.168992", b"loss=15.168993"), LIBRARY, 3,
             "Epoch     0  loss=15.168992", "Epoch     0  loss=15.168993",
             "The C library is the recording's, so the project's own arithmetic changed"),
            (changed(b"79c05fe2fab395d6", b"44fc786615b162c7"), LIBRARY, 8,
             "parameters fnv1a64=79c05fe2fab395d6", "parameters fnv1a64=44fc786615b162c7",
             "Every printed line is as recorded, but the final parameters differ"),
            (changed(b"\r\nTest:\r\n", b"Epoch  2048  loss=0.009975\r\n\r\nTest:\r\n"), LIBRARY, 5,
             "(empty line)", "Epoch  2048  loss=0.009975",
             "The C library is the recording's"),
            (changed(b"loss=0.051276", b"loss=0.051277"), "unknown (no --compiler given)", 4,
             "Epoch  1024  loss=0.051276", "Epoch  1024  loss=0.051277",
             "The C library's version is not known here"),
        ]
        for console, library, line, was, now, cause in cases:
            with self.subTest(line=line, library=library):
                status, output = self.check(console, library)
                self.assertEqual(status, 1, output)
                self.assertIn("FAILED: the training's result bits changed", output)
                self.assertIn(f"first difference from transcript_host.txt: line {line}\n"
                              f"  recorded: {was}\n  now:      {now}\n", output)
                self.assertIn(f"C library: {library} (recorded with {LIBRARY})", output)
                self.assertIn(cause, " ".join(output.split()))

    def test_a_transcript_that_is_not_the_recorded_run_fails_before_running(self):
        (self.scratch / "transcript_host.txt").write_bytes(changed(b"loss=0.051276", b"loss=0.051277"))
        status, output = self.check(RECORDED)
        self.assertEqual(status, 1)
        self.assertIn("transcript_host.txt is not the run recorded in expected.txt", output)


class CLibraryVersion(unittest.TestCase):
    def test_the_host_names_its_glibc(self):
        self.assertRegex(check_bits.c_library("host", None), r"^glibc [0-9]+\.[0-9]+")

    @unittest.skipUnless(shutil.which("arm-none-eabi-g++"), "needs the Cortex-M33 cross compiler")
    def test_a_board_names_the_newlib_of_its_compiler(self):
        self.assertRegex(check_bits.c_library("mps2", shutil.which("arm-none-eabi-g++")),
                         r"^newlib [0-9]+\.[0-9]+\.[0-9]+$")

    def test_a_compiler_without_newlib_is_unknown_not_a_guess(self):
        self.assertTrue(check_bits.c_library("mps2", os.devnull).startswith("unknown"))


if __name__ == "__main__":
    unittest.main()
