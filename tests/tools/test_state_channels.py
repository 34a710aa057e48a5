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
import stream_state
from support import REPO, TOOLS, run_tool

STATE_HEADER = os.path.join(TOOLS, "state-header")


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
        # one channel's fields, 8 bytes of `missing`, and the network of 6 inputs: its
        # parameters and Adam's two moments, and its round's inputs
        self.assertEqual(block, stream_state.payload_size(one) + 8 + 3 * 4 * more_params + 4 * 48 * 4)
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
        ("inputs that are not 2 a channel",
         stream_state.export_lines(dict(h, inputs=4), stream_state.encode_channels(h, crafted.channel_states(h))),
         "its header gives 4 inputs for 3 channels, where a network has 2 a channel"),
        ("more channels than a build has",
         crafted.channel_lines(crafted.channels_header(17), crafted.channel_states(crafted.channels_header(17))),
         "made for 17 channels and 1 samples ahead, this tool reads 1 to 16 channels"),
    ]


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
        # Channel c's forecast over its window, through gru_infer, its inputs every channel's in turn.
        program = os.path.join(self.dir, "infer.c")
        with open(program, "w") as f:
            f.write("""#include "ai/gru_nn.h"
#include "stream_state.h"
static float scaled(float a, float s) { return s > 0.0f ? a / s : 0.0f; }
float forecast(int c) {
    float h[STREAM_STATE_HIDDEN] = {0}, y[STREAM_STATE_OUTPUTS] = {0}, x[STREAM_STATE_INPUTS];
    for (int t = 0; t < stream_state_window_length; ++t) {
        for (int k = 0; k < STREAM_STATE_CHANNELS; ++k) {
            const int seen = (c + k) % STREAM_STATE_CHANNELS;
            x[2 * k] = scaled(stream_state_window[seen][t] - stream_state_mean[seen], stream_state_spread[seen]);
            x[2 * k + 1] = scaled(stream_state_expected[seen][t] - stream_state_window[seen][t],
                                  stream_state_scale[seen]);
        }
        gru_infer(stream_state_params[c], STREAM_STATE_INPUTS, STREAM_STATE_HIDDEN, STREAM_STATE_OUTPUTS, x, h, y);
    }
    return stream_state_window[c][stream_state_window_length - 1] + y[0] * stream_state_scale[c] -
           stream_state_network_forecast[c] + (float)stream_state_origin[c];
}
""")
        compiled = subprocess.run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-I", include,
                                   "-I", os.path.join(REPO, "core"), program], capture_output=True, text=True)
        self.assertEqual(compiled.returncode, 0, compiled.stderr)


if __name__ == "__main__":
    unittest.main()
