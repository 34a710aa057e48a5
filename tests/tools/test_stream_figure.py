"""The stream figure's value axis follows the series, not a band far outside it."""

import os
import tempfile
import unittest

import support  # noqa: F401  (puts tools/ on the path)
import stream_console as sc
import stream_figure


def transcript(*lines: str) -> sc.Transcript:
    return sc.parse("".join(line + "\r\n" for line in lines))


class ValueAxis(unittest.TestCase):
    def draw(self, t: sc.Transcript):
        with tempfile.TemporaryDirectory() as directory:
            return stream_figure.draw(t, os.path.join(directory, "stream.png"), "host")

    def test_a_band_and_a_forecast_far_outside_are_cut_at_the_edge(self):
        t = transcript("#1  x=2  forecast=none", "#2  x=10  forecast=2  error=+8  interval=none",
                       "#3  x=0  forecast=500  error=-500  interval=-1e+06..1e+06 in",
                       "#4  x=4  forecast=0  error=+4  interval=-3..3 out  anomaly")
        self.assertEqual(self.draw(t).axes[0].get_ylim(), (-1.0, 11.0))

    def test_a_constant_series_has_room_around_it(self):
        # (case, the value, the axis)
        for case, x, limits in [("large", 1000, (900.0, 1100.0)), ("zero", 0, (-1.0, 1.0))]:
            with self.subTest(case):
                t = transcript(f"#1  x={x}  forecast=none",
                               *(f"#{n}  x={x}  forecast={x}  error=+0  interval={x}..{x} in" for n in range(2, 6)))
                self.assertEqual(self.draw(t).axes[0].get_ylim(), limits)


if __name__ == "__main__":
    unittest.main()
