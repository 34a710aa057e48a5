"""A learning state of several channels (tools/stream_state.py, tools/state-header):
each channel's fields in turn, `missing` after `samples`, checked as the
firmware checks an import, and a header with every channel's network."""

import math
import os
import shutil
import subprocess
import tempfile
import unittest

import crafted_state as crafted
import stream_console as sc
import stream_state
from support import FIXTURES, REPO, STREAM, TOOLS, run_tool

STATE_HEADER = os.path.join(TOOLS, "state-header")
INFER = os.path.join(FIXTURES, "channels_infer.c")  # each channel's network forecast from the header
# A host build of three channels (tests/stream's), and the library's network code to link with.
CHANNELS_FIRMWARE = os.environ.get("LARKSPUR_STREAM_CHANNELS_FIRMWARE", "/nonexistent")
AI_LIBRARY = os.environ.get("LARKSPUR_AI_LIBRARY", "/nonexistent")


class Layout(unittest.TestCase):
    def test_each_channel_in_turn_with_its_missing_count(self):
        h = crafted.channels_header(3)
        states = crafted.channel_states(h)
        header, payload = stream_state.read_export(crafted.channel_lines(h, states))
        self.assertEqual((header["channels"], header["inputs"]), (3, 6))
        self.assertEqual(stream_state.decode_channels(header, payload), states)
        one = crafted.header()
        block = len(payload) // 3
        more_params = stream_state.param_count(6, 16, 1) - stream_state.param_count(2, 16, 1)
        cross = 4 * (10 + 4) + 8 + 4  # the cross-channel terms' 4 regressors' means, rows, and their forecast
        # one channel's fields, 8 bytes of `missing`, the cross-channel terms, and the network of
        # 6 inputs: its parameters and Adam's two moments, and its round's inputs
        self.assertEqual(block, stream_state.payload_size(one) + 8 + cross + 3 * 4 * more_params + 4 * 48 * 4)
        # channel 2's `missing`, after lines, rejected and samples of its block
        self.assertEqual(int.from_bytes(payload[block + 24:block + 32], "little"), 1)
        self.assertEqual(len(states[0]["params"]), 3 * 16 * (16 + 6) + 4 * 16 + 1)
        self.assertEqual(len(states[0]["round_inputs"]), 48 * 6)

    def test_one_channel_has_no_missing_field(self):
        self.assertNotIn("missing", [name for name, _, _ in stream_state.state_fields(crafted.header())])
        h = crafted.channels_header(2)
        with self.assertRaisesRegex(ValueError, "decode_channels"):
            stream_state.decode_state(h, bytes(h["payload_bytes"]))


def refused() -> list[tuple[str, list[str], str]]:
    """(case, the export lines, the reason): each as the firmware words it."""
    h = crafted.channels_header(3)

    def changed(channel: int, **changes) -> list[str]:
        states = crafted.channel_states(h)
        states[channel - 1].update(changes)
        return crafted.channel_lines(h, states)

    h3 = crafted.channels_header(3, horizon=3)  # three ahead: horizon 2 scored at sample 3, if it had a value
    nan_params = crafted.channel_states(h)[1]["params"][:]
    nan_params[5] = math.nan
    return [
        ("more samples without a value than after the first", changed(2, missing=3),
         "channel 2: missing 3 is more than the samples after the first (2)"),
        ("more intervals than the values scored", changed(2, intervals=2),
         "channel 2: intervals 2 is more than the forecasts scored (1)"),
        ("a channel's parameter not a number", changed(2, params=nan_params), "channel 2: params[5] is nan"),
        ("a channel at other samples", changed(3, lines=5, samples=4, window_length=4),
         "channel 3: its channels are at different samples (3 and 4) or windows"),
        ("a channel imported elsewhere than the others", changed(2, imported_at=2),
         "channel 2: its channels are at different samples (3 and 3) or windows"),
        ("the first channel's own problem before another's", changed(1, params=nan_params),
         "channel 1: params[5] is nan"),
        ("three ahead: horizon 2 not scored in a channel that had every value",
         crafted.channel_lines(h3, crafted.channel_states(h3, ahead2_scored=0)),
         "channel 1: horizon 2's record counts 0 forecasts scored, 0 with an interval, 0 inside, after 3 samples"),
        ("three ahead: horizon 2 scored twice", crafted.channel_lines(h3, crafted.channel_states(h3, ahead2_scored=2)),
         "channel 1: horizon 2's record counts 2 forecasts scored"),
        ("a cross-channel term's mean not finite", changed(2, cross_gram=[0.0] * 4 + [math.inf] + [0.0] * 5),
         "channel 2: cross.gram row 2 is not finite or its diagonal negative"),
        ("more cross-channel rows than values scored", changed(2, cross_rows=2),
         "channel 2: cross.rows 2 is more than the forecasts scored (1)"),
        ("inputs that are not 2 a channel",
         stream_state.export_lines(dict(h, inputs=4), stream_state.encode_channels(h, crafted.channel_states(h))),
         "its header gives 4 inputs for 3 channels, where a network has 2 a channel"),
        ("more channels than a build has",
         crafted.channel_lines(crafted.channels_header(17), crafted.channel_states(crafted.channels_header(17))),
         "made for 17 channels and 1 samples ahead, this tool reads 1 to 16 channels"),
    ]


class Possible(unittest.TestCase):
    def test_a_channel_without_a_value_scores_fewer(self):
        # channel 2 had no value at sample 2: one forecast fewer to score, ahead too
        h3 = crafted.channels_header(3, horizon=3)
        states = crafted.channel_states(h3, ahead2_scored=1, intervals=1)
        states[1].update(ahead2_scored=0, intervals=0)
        self.assertIsNone(stream_state.channels_problem(h3, states))


class StateHeader(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="larkspur-state-channels-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, lines: list[str]) -> str:
        path = os.path.join(self.dir, "state.txt")
        with open(path, "w") as f:
            f.write(crafted.text(lines))
        return path

    def test_a_state_the_firmware_would_refuse_makes_no_header(self):
        output = os.path.join(self.dir, "stream_state.h")
        for case, lines, reason in refused():
            with self.subTest(case):
                result = run_tool(STATE_HEADER, self.write(lines), "-o", output)
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 2, err)
                self.assertIn(reason, err)
                self.assertFalse(os.path.exists(output))

    @unittest.skipUnless(shutil.which("cc"), "a C compiler")
    def test_every_channels_network_in_a_header_a_program_compiles_with(self):
        h = crafted.channels_header(3)
        states = crafted.channel_states(h)
        include = os.path.join(self.dir, "include")
        os.mkdir(include)
        result = run_tool(STATE_HEADER, self.write(crafted.channel_lines(h, states)), "-o",
                          os.path.join(include, "stream_state.h"))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        with open(os.path.join(include, "stream_state.h")) as f:
            text = f.read()
        self.assertIn("#define STREAM_STATE_CHANNELS 3", text)
        self.assertIn("#define STREAM_STATE_INPUTS 6", text)
        self.assertIn("static const double stream_state_origin[STREAM_STATE_CHANNELS] = "
                      "{0x1.34a0000000000p+10, 0x1.34e0000000000p+10, 0x1.3520000000000p+10};", text)
        compiled = subprocess.run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-I", include,
                                   "-I", os.path.join(REPO, "core"), INFER], capture_output=True, text=True)
        self.assertEqual(compiled.returncode, 0, compiled.stderr)


@unittest.skipUnless(os.path.exists(CHANNELS_FIRMWARE) and os.path.exists(AI_LIBRARY) and shutil.which("cc")
                     and shutil.which("c++"), "the host build of three channels and the library's network code")
class RealFirmware(unittest.TestCase):
    """Three columns through tools/stream to the firmware of three channels, its
    state saved, checked and made a header whose networks forecast its bits."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="larkspur-state-channels-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def test_a_state_learned_on_three_columns_makes_networks_that_forecast_its_bits(self):
        with open(self.path("data.csv"), "w") as f:
            f.write("a,b,c\n")
            for t in range(150):  # a cycle, the same a sample later with an empty cell every 10, a line
                b = "" if t and t % 10 == 0 else f"{1000 + 0.3 * math.sin(0.3 * (t - 1)):.6f}"
                f.write(f"{20 + 5 * math.sin(0.3 * t):.5f},{b},{100 + 0.25 * t:.3f}\n")
        result = run_tool(STREAM, self.path("data.csv"), "--column", "a,b,c", "--target", "host", "--firmware",
                          CHANNELS_FIRMWARE, "--fresh", "--flash", self.path("flash.bin"),
                          "--save", self.path("state.txt"), timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        t = sc.parse(result.stdout)
        self.assertEqual((t.unexpected, t.channels, len(t.samples)), ([], 3, 150))
        self.assertEqual([c.without_value for c in t.summary.channels], [0, 14, 0])
        self.assertEqual([sum(s.missing for s in t.channel(c).samples) for c in (1, 2, 3)], [0, 14, 0])

        with open(self.path("state.txt")) as f:
            header, payload = stream_state.read_export(f.read().splitlines())
        states = stream_state.decode_channels(header, payload)
        self.assertIsNone(stream_state.channels_problem(header, states))
        self.assertEqual([(s["samples"], s["missing"]) for s in states], [(150, 0), (150, 14), (150, 0)])

        include = self.path("include")
        os.mkdir(include)
        made = run_tool(STATE_HEADER, self.path("state.txt"), "-o", os.path.join(include, "stream_state.h"))
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        for command in (["cc", "-std=c11", "-O2", "-ffp-contract=off", "-c", "-I", include, "-I",
                         os.path.join(REPO, "core"), INFER, "-o", self.path("infer.o")],
                        ["c++", self.path("infer.o"), AI_LIBRARY, "-o", self.path("infer")]):
            built = subprocess.run(command, capture_output=True, text=True)
            self.assertEqual(built.returncode, 0, built.stderr)
        ran = subprocess.run([self.path("infer")], capture_output=True, text=True)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)


if __name__ == "__main__":
    unittest.main()
