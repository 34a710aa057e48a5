"""examples/host_c, built the way its comments tell a user to build it.

core/ai is configured on its own, built and installed into a temporary
prefix; the example is configured from a fresh folder with only that prefix
on CMAKE_PREFIX_PATH, built with warnings as errors, and run once.
"""

import math
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("LARKSPUR_SOURCE_DIR", Path(__file__).resolve().parents[2]))
CMAKE = os.environ.get("LARKSPUR_CMAKE", "cmake")

EPOCH_LINE = re.compile(r"^epoch +(\d+)  loss (\S+)$")
FINAL_LINE = re.compile(r"^final loss (\S+) after (\d+) epochs$")


def cmake(*args):
    command = [CMAKE, *map(str, args)]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{result.stdout}{result.stderr}")


class HostCExample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory(prefix="larkspur-host-c-")
        cls.addClassCleanup(cls.temporary.cleanup)
        work = Path(cls.temporary.name)
        library, prefix, example = work / "ai", work / "prefix", work / "example"

        cmake("-S", SOURCE / "core" / "ai", "-B", library, "-DCMAKE_BUILD_TYPE=Release")
        cmake("--build", library, "-j", "2")
        cmake("--install", library, "--prefix", prefix)
        cmake("-S", SOURCE / "examples" / "host_c", "-B", example,
              f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_C_FLAGS=-Werror")
        cmake("--build", example, "-j", "2")

        cls.prefix, cls.example = prefix, example
        cls.run_result = subprocess.run([example / "gru_example"], capture_output=True, text=True,
                                        timeout=120)

    def lines(self):
        return self.run_result.stdout.splitlines()

    def test_finds_the_installed_package(self):
        cache = (self.example / "CMakeCache.txt").read_text()
        found = re.search(r"^larkspur_DIR:PATH=(.*)$", cache, re.MULTILINE)
        self.assertIsNotNone(found, "find_package(larkspur) recorded no larkspur_DIR")
        self.assertEqual(Path(found.group(1)).resolve(),
                         (self.prefix / "lib" / "cmake" / "larkspur").resolve())

    def test_runs_to_the_end_without_complaint(self):
        self.assertEqual(self.run_result.returncode, 0, self.run_result.stderr)
        self.assertEqual(self.run_result.stderr, "")
        self.assertRegex(self.lines()[-1], FINAL_LINE)

    def test_loss_falls_by_orders_of_magnitude(self):
        logged = [m for m in map(EPOCH_LINE.match, self.lines()) if m]
        self.assertGreaterEqual(len(logged), 3, self.run_result.stdout)
        self.assertEqual(logged[0].group(1), "0", "the first line is the untrained network's loss")
        losses = [float(m.group(2)) for m in logged]
        final = float(FINAL_LINE.match(self.lines()[-1]).group(1))
        self.assertTrue(all(math.isfinite(loss) for loss in losses + [final]), self.run_result.stdout)
        # Back-propagation with a wrong sign or a missing path would leave the
        # loss where it started, or send it up.
        self.assertLess(final, losses[0] / 1000, self.run_result.stdout)
        self.assertLess(losses[-1], losses[1], self.run_result.stdout)


if __name__ == "__main__":
    unittest.main()
