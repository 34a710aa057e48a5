"""examples/stream_host_c, built the way its comments tell a user to build it.

core/stream is configured on its own, built and installed into a temporary
prefix; the example is configured from a fresh folder with only that prefix
on CMAKE_PREFIX_PATH, built with warnings as errors, and run on a real series
(yearly sunspots, python3-statsmodels): whole, and in two runs that pass the
learning state through a file.
"""

import csv
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from test_host_c_example import CMAKE, SOURCE, cmake

SUNSPOTS = Path("/usr/lib/python3/dist-packages/statsmodels/datasets/sunspots/sunspots.csv")
LINE = re.compile(r"^#(\d+) x=\S+( forecast=\S+)?( interval=\S+ (in|out))?( anomaly)? next=\S+$")


class StreamHostCExample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory(prefix="larkspur-stream-host-c-")
        cls.addClassCleanup(cls.temporary.cleanup)
        work = Path(cls.temporary.name)
        library, prefix, example = work / "stream", work / "prefix", work / "example"
        cmake("-S", SOURCE / "core" / "stream", "-B", library, "-DCMAKE_BUILD_TYPE=Release")
        cmake("--build", library, "-j", "2")
        cmake("--install", library, "--prefix", prefix)
        cmake("-S", SOURCE / "examples" / "stream_host_c", "-B", example,
              f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_C_FLAGS=-Werror")
        cmake("--build", example, "-j", "2")
        cls.work, cls.prefix, cls.example = work, prefix, example
        with SUNSPOTS.open(newline="") as f:
            cls.values = [row["SUNACTIVITY"] for row in csv.DictReader(f)]

    def run_example(self, values, *arguments):
        result = subprocess.run([self.example / "stream_example", *arguments], input="".join(v + "\n" for v in values),
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_finds_the_installed_package(self):
        cache = (self.example / "CMakeCache.txt").read_text()
        found = re.search(r"^larkspur_stream_DIR:PATH=(.*)$", cache, re.MULTILINE)
        self.assertIsNotNone(found)
        self.assertEqual(Path(found.group(1)).resolve(), (self.prefix / "lib" / "cmake" / "larkspur_stream").resolve())

    def test_a_line_a_value_and_two_runs_go_on_as_one(self):
        whole = self.run_example(self.values)
        self.assertEqual(len(whole), len(self.values))
        for n, line in enumerate(whole, start=1):
            match = LINE.match(line)
            self.assertIsNotNone(match, line)
            self.assertEqual(int(match.group(1)), n)
        self.assertIn(" interval=", whole[-1])
        state = self.work / "state.bin"
        first = self.run_example(self.values[:150], str(state))
        second = self.run_example(self.values[150:], str(state))
        self.assertEqual(first + second, whole, "the state in the file carries every bit")

    def test_a_damaged_state_file_is_refused_with_its_reason(self):
        state = self.work / "damaged.bin"
        self.run_example(self.values[:50], str(state))
        data = bytearray(state.read_bytes())
        data[500] ^= 1
        state.write_bytes(bytes(data))
        result = subprocess.run([self.example / "stream_example", str(state)], input="1\n", capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("CRC mismatch", result.stderr)


if __name__ == "__main__":
    unittest.main()
