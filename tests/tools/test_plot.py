"""tools/plot: the figure files it writes and how it fails."""

import os
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from support import PLOT, fixture, fixture_path, run_tool, shadowing  # first: puts tools/ on the path

import figure  # noqa: E402
import transcript as tr  # noqa: E402


def png_size(data: bytes):
    """(width, height) from a PNG's header."""
    return struct.unpack(">II", data[16:24])


class PlotFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def out(self, name):
        return os.path.join(self.dir.name, name)

    def assert_png(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        width, height = png_size(data)
        self.assertTrue(800 <= width <= 2000 and 600 <= height <= 2000, (width, height))
        self.assertGreater(len(data), 20_000)  # a drawing, not an empty canvas

    def test_png_from_the_command_line(self):
        path = self.out("training.png")
        result = run_tool(PLOT, fixture_path("converged"), "-o", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("converged at epoch 11549", result.stderr.decode())
        self.assert_png(path)

    def test_every_recorded_transcript_draws_and_says_what_is_missing(self):
        # (fixture, words of the notes for standard error, or None for no note)
        for name, said in [("converged", None), ("epoch_limit", None),
                           ("truncated", "drew 10 of 24 report rows"),
                           ("panic", "panicked (Out of memory)")]:
            with self.subTest(name):
                parsed = tr.parse(fixture(name))
                notes = " ".join(figure.notes(parsed))
                if said is None:
                    self.assertEqual(notes, "")
                else:
                    self.assertIn(said, notes)
                path = self.out(name + ".png")
                figure.draw(parsed, path, "host")
                self.assert_png(path)

    def test_a_diverged_run_draws_and_says_nan_is_left_out(self):
        data = fixture("epoch_limit").replace(b"loss=0.000141", b"loss=nan")
        parsed = tr.parse(data)
        self.assertIn("nan or inf are not drawn", " ".join(figure.notes(parsed)))
        path = self.out("nan.png")
        figure.draw(parsed, path, "host")
        self.assert_png(path)

    def test_svg_by_extension(self):
        path = self.out("training.svg")
        result = run_tool(PLOT, fixture_path("converged"), "-o", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        root = ET.parse(path).getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertGreater(os.path.getsize(path), 20_000)

    def test_transcript_from_standard_input(self):
        path = self.out("stdin.png")
        result = subprocess.run([PLOT, "-", "-o", path], input=fixture("epoch_limit"),
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.getsize(path) > 20_000)


class PlotFailures(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_clear_messages_and_no_traceback(self):
        notes = os.path.join(self.dir.name, "notes.txt")
        with open(notes, "w") as f:
            f.write("shopping list\neggs\n")
        out = os.path.join(self.dir.name, "x.png")
        # (case, arguments, exit status, words of the message)
        cases = [
            ("missing transcript", [os.path.join(self.dir.name, "absent.txt"), "-o", out], 1,
             "cannot read"),
            ("not a transcript", [notes, "-o", out], 1, "not a larkspur console transcript"),
            ("unknown format", [fixture_path("converged"), "-o", out[:-4] + ".bmp"], 2,
             ".png, .svg"),
            ("unwritable figure", [fixture_path("converged"), "-o",
                                   os.path.join(self.dir.name, "no", "such", "dir.png")], 1,
             "cannot write"),
        ]
        for case, args, status, words in cases:
            with self.subTest(case):
                result = run_tool(PLOT, *args)
                stderr = result.stderr.decode()
                self.assertEqual(result.returncode, status, stderr)
                self.assertIn(words, stderr)
                self.assertNotIn("Traceback", stderr)

    def test_missing_matplotlib_names_the_debian_package(self):
        env = shadowing("matplotlib", os.path.join(self.dir.name, "shadow"))
        result = run_tool(PLOT, fixture_path("converged"), "-o",
                          os.path.join(self.dir.name, "x.png"), env=env)
        stderr = result.stderr.decode()
        self.assertEqual(result.returncode, 1, stderr)
        self.assertIn("python3-matplotlib", stderr)
        self.assertNotIn("Traceback", stderr)


class FigureTitle(unittest.TestCase):
    def test_outcome_in_the_title(self):
        for name, title in [("converged", "converged at epoch 11549"),
                            ("epoch_limit", "stopped at the epoch limit"),
                            ("truncated", "converged at epoch 11549; truncated: report has 10 of 24 rows"),
                            ("panic", "panic: Out of memory")]:
            with self.subTest(name):
                self.assertEqual(figure.outcome_text(tr.parse(fixture(name))), title)

    def test_truncated_during_training(self):
        data = fixture("converged")
        cut = tr.parse(data[:data.index(b"Epoch  5120")])
        self.assertEqual(figure.outcome_text(cut), "truncated: training cut off after epoch 4096, no report")


if __name__ == "__main__":
    unittest.main()
