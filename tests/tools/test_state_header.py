"""tools/state-header and the state's export lines it reads (tools/stream_state.py):
a whole, possible state makes a header that compiles with the example; any
other file is refused with its reason, and nothing is written."""

import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import crafted_state as crafted
import stream_state
from support import PYTHON, REPO, TOOLS, run_tool

STATE_HEADER = os.path.join(TOOLS, "state-header")
EXAMPLE = os.path.join(REPO, "examples", "stream_infer")


def flip_digit(line: str) -> str:
    return line[:-1] + ("0" if line[-1] != "0" else "1")


class ExportLines(unittest.TestCase):
    def test_round_trip_keeps_every_bit(self):
        h = crafted.header()
        payload = stream_state.encode_state(h, crafted.state(h))
        lines = stream_state.export_lines(h, payload)
        self.assertEqual(lines[0], f"state begin version 10 bytes {stream_state.HEADER.size + len(payload)}")
        self.assertLessEqual(max(len(line) for line in lines), 80, "every line fits the firmware's limit")
        header, back = stream_state.read_export(lines)
        self.assertEqual((header, back), (h, payload))
        self.assertEqual(header["rate"], crafted.f32(0.01234567), "the rate as its bits")

    def test_what_is_read_all_the_same(self):
        lines = crafted.lines()
        cases = {  # case: the lines
            "upper-case CRC, as the firmware takes it": lines[:-1] + [lines[-1][:14] + lines[-1][14:].upper()],
            "upper-case hex digits": [lines[0]] + [re.sub(r"[0-9a-f]+$", lambda m: m[0].upper(), line)
                                                   for line in lines[1:-1]] + [lines[-1]],
            "CR LF line ends, blank lines": crafted.text(lines, "\r\n").replace("\r\n", "\r\n\r\n", 3).splitlines(),
        }
        for case, case_lines in cases.items():
            with self.subTest(case):
                self.assertEqual(stream_state.read_export(case_lines), stream_state.read_export(lines))


# A refused file: (case, its text, the reason in the message).
def refused_files() -> list[tuple[str, str, str]]:
    lines = crafted.lines()
    h = crafted.header()

    def with_state(**changes) -> str:
        return crafted.text(crafted.lines(h, crafted.state(h, **changes)))

    def ahead(**changes) -> str:
        """A build of three samples ahead after 3 samples: horizon 2 scored once, horizon 3 not yet."""
        h3 = crafted.header(horizon=3)
        h3["payload_bytes"] = stream_state.payload_size(h3)
        return crafted.text(crafted.lines(h3, crafted.state(h3, **{"ahead2_scored": 1, **changes})))

    cut = lines[200]
    return [
        # the lines
        ("empty", "", "no state's lines at all"),
        ("cut at a line's end: no end line", crafted.text(lines[:-1]), "cut short: no end line"),
        ("cut mid-line", crafted.text(lines[:200]) + cut[:len(cut) // 2], "cut short: no end line"),
        ("cut between two digits of a pair", crafted.text(lines[:200]) + cut[:-1],
         "line 201: not the state's next bytes"),
        ("a bad hex digit", crafted.text(lines[:5] + [lines[5][:-3] + "g" + lines[5][-2:]] + lines[6:]),
         "line 6: not the state's next bytes"),
        ("a missing CRC", crafted.text(lines[:-1] + ["state end crc"]), "not a state's last line"),
        ("a short CRC", crafted.text(lines[:-1] + [lines[-1][:-1]]), "not a state's last line"),
        ("a changed digit", crafted.text(lines[:3] + [flip_digit(lines[3])] + lines[4:]), "CRC mismatch"),
        ("a line missing", crafted.text(lines[:3] + lines[4:]), "line 4: bytes at 96 where 64 were due"),
        ("a line twice", crafted.text(lines[:4] + lines[3:]), "line 5: bytes at 64 where 96 were due"),
        ("wrapped at 72 columns",
         crafted.text([lines[0]] + [part for line in lines[1:] for part in (line[:72], line[72:]) if part]),
         "line 3: not the state's next bytes"),
        ("lines after its end", crafted.text(lines + ["state 0 00"]), "a line after the state's end"),
        ("a second beginning", crafted.text(lines[:9] + lines), "line 10: a second beginning before the end"),
        ("fewer bytes than the first line gives",
         crafted.text([lines[0].replace("bytes 20580", "bytes 20612")] + lines[1:]),
         "20580 bytes of the 20612 the first line gives"),
        ("the old form", crafted.text(["state begin version 6 shape 2-16-1 window 48 epochs 2 rate 0.002 "
                                       "bytes 17200"] + lines[1:]),
         "format version 6, this tool reads version 10"),
        ("a first line of another kind", crafted.text(["state begin"] + lines[1:]), "line 1: not the first line"),
        ("an offset of 5000 digits", crafted.text(lines[:2] + ["state " + "0" * 5000 + " 00"] + lines[2:]),
         "line 3: not the state's next bytes"),
        ("not text", "state begin \xff\n", "it is not text"),
        # the header's bytes, with a CRC that fits
        ("another version in the bytes", crafted.text(crafted.lines(crafted.header(version=6))),
         "format version 6, this tool reads version 10"),
        ("no magic number", crafted.text(crafted.lines(crafted.header(magic=0x12345678))),
         "not a state header's"),
        ("a shape the bytes do not fit",
         crafted.text(stream_state.export_lines(crafted.header(hidden=24),
                                                stream_state.encode_state(h, crafted.state(h)))),
         "its header's shape 2-24-1, window 48, epochs 2, do not fit a state of 20532 bytes"),
        # the fields, with a CRC that fits
        ("a NaN parameter", with_state(params=[0.5] * 5 + [math.nan] + [0.5] * 923), "params[5] is nan"),
        ("an infinite scale", with_state(network_scale=math.inf), "network units 0.5, 1.5, inf"),
        ("a NaN origin", with_state(origin=math.nan), "origin nan is beyond the values' limit"),
        ("an infinite origin", with_state(origin=-math.inf), "origin -inf is beyond"),
        ("an origin past 1e18", with_state(origin=2e18), "origin 2e+18 is beyond"),
        ("a NaN in the window", with_state(window=[0.0, math.nan, 1.0] + [0.0] * 46), "window[1] nan"),
        ("a value past the window's length", with_state(window=[0.0, 1.0, 1.0, 7.0] + [0.0] * 45),
         "window[3] 7 is past the window's length 3"),
        ("the network's forecast infinite", with_state(forecasts=[0.0, 0.0, math.inf]), "forecasts[2] inf"),
        ("window_length 0", with_state(window_length=0), "window_length 0 after 3 samples; this firmware keeps 3"),
        ("window_length beyond the window", with_state(window_length=5000), "window_length 5000 after 3 samples"),
        ("more samples than lines", with_state(samples=5), "4 lines cannot be 5 samples"),
        ("an open event longer than what was flagged", with_state(event_start=1, event_length=4),
         "event_length 4 is more than the anomalies of an open event (0)"),
        ("three ahead: horizon 2 scored twice after 3 samples", ahead(ahead2_scored=2),
         "horizon 2's record counts 2 forecasts scored, 0 with an interval, 0 inside, after 3 samples"),
        ("three ahead: horizon 3 scored before its value could come", ahead(ahead3_scored=1),
         "horizon 3's record counts 1 forecasts scored"),
        ("three ahead: more inside than with an interval", ahead(ahead2_inside=1),
         "horizon 2's record counts 1 forecasts scored, 0 with an interval, 1 inside"),
        ("three ahead: a negative squared error", ahead(ahead2_model_square_sum=-1.0),
         "horizon 2's errors are not sums or means of squares"),
        ("three ahead: a forecast waiting that is not finite", ahead(ahead_made=[math.inf] + [0.0] * 35),
         "a forecast ahead 0 (half-width 0) is not an offset within 2e18"),
        ("no sample yet", crafted.text(crafted.lines(h, stream_state.blank_state(h))),
         "a state before any sample: nothing to forecast from"),
    ]


class StateHeader(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="larkspur-state-header-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, text: str, name: str = "state.txt") -> str:
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(text.encode("latin-1"))
        return path

    def test_a_refused_state_makes_no_header_and_says_why(self):
        output = os.path.join(self.dir, "stream_state.h")
        for case, text, reason in refused_files():
            with self.subTest(case):
                path = self.write(text)
                result = run_tool(STATE_HEADER, path, "-o", output)
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 2, err)
                self.assertEqual(err.splitlines(), [err.strip()], "one line")
                self.assertTrue(err.startswith(f"state-header: {path}: "), err)
                self.assertIn(reason, err)
                self.assertFalse(os.path.exists(output), "nothing written")
        result = run_tool(STATE_HEADER, os.path.join(self.dir, "absent.txt"))
        self.assertEqual((result.returncode, result.stdout), (2, b""))
        self.assertIn(b"No such file", result.stderr)

    def test_a_whole_state_makes_a_header_the_example_compiles_with(self):
        h = crafted.header()
        s = crafted.state(h)
        path = self.write(crafted.text(crafted.lines(h, s)))
        result = run_tool(STATE_HEADER, path)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout.decode()
        self.assertIn("static const double stream_state_origin = 0x1.34a0000000000p+10;", text)
        self.assertIn("static const int stream_state_window_length = 3;", text)
        self.assertIn("static const float stream_state_network_forecast = -0x1.99999a0000000p-1f;", text)
        self.assertIn(f"#define STREAM_STATE_PARAMS {len(s['params'])}", text)
        os.mkdir(os.path.join(self.dir, "include"))
        with open(os.path.join(self.dir, "include", "stream_state.h"), "w") as f:
            f.write(text)
        compiled = subprocess.run(
            ["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-I", os.path.join(self.dir, "include"),
             "-I", os.path.join(REPO, "core"), "-I", os.path.join(REPO, "platform", "common", "include"),
             os.path.join(EXAMPLE, "main.c")], capture_output=True, text=True)
        self.assertEqual(compiled.returncode, 0, compiled.stderr)


@unittest.skipUnless(shutil.which("cmake") and shutil.which("cc"), "cmake and a C compiler")
class ExampleHeaderFolder(unittest.TestCase):
    """STREAM_STATE_HEADER_DIR names the header the example is compiled with."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="larkspur-stream-infer-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def configure(self, *options: str) -> subprocess.CompletedProcess:
        return subprocess.run(["cmake", "-S", REPO, "-B", os.path.join(self.dir, "build"), "-DLARKSPUR_TARGET=host",
                               "-DCMAKE_BUILD_TYPE=Release", *options], capture_output=True, text=True, timeout=300)

    def headers_of_main(self) -> list[str]:
        """The headers main.c is compiled with, as the build's own compile command reads them."""
        build = os.path.join(self.dir, "build")
        with open(os.path.join(build, "compile_commands.json")) as f:
            entry = next(e for e in json.load(f) if e["file"] == os.path.join(EXAMPLE, "main.c"))
        depfile = os.path.join(self.dir, "main.d")
        result = subprocess.run(entry["command"] + f" -MD -MF {depfile}", shell=True, cwd=entry["directory"],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(depfile) as f:
            return [os.path.realpath(word) for word in f.read().replace("\\\n", " ").split()[1:]]

    def test_the_folder_given_is_the_header_used(self):
        mine = os.path.join(self.dir, "mine")
        os.mkdir(mine)
        state = os.path.join(self.dir, "state.txt")
        with open(state, "w") as f:
            f.write(crafted.text(crafted.lines()))
        made = subprocess.run([PYTHON, os.path.join(TOOLS, "state-header"), state, "-o",
                               os.path.join(mine, "stream_state.h")], capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        sine = os.path.join(EXAMPLE, "sine", "stream_state.h")
        for case, options, header in (("default", [], sine),
                                      ("given", [f"-DSTREAM_STATE_HEADER_DIR={mine}"], os.path.join(mine, "stream_state.h"))):
            with self.subTest(case):
                configured = self.configure(*options)
                self.assertEqual(configured.returncode, 0, configured.stderr[-2000:])
                used = [path for path in self.headers_of_main() if path.endswith("/stream_state.h")]
                self.assertEqual(used, [os.path.realpath(header)])

    def test_a_folder_without_the_header_is_refused(self):
        configured = self.configure(f"-DSTREAM_STATE_HEADER_DIR={self.dir}")
        self.assertNotEqual(configured.returncode, 0)
        self.assertIn("it holds no stream_state.h", " ".join(configured.stderr.split()))


if __name__ == "__main__":
    unittest.main()
