"""The emulated board's firmware end to end, and how it compares with the host's."""

from __future__ import annotations

import re
import unittest

from firmware import HOST_FIRMWARE, MPS2_FIRMWARE, TRANSCRIPTS, TranscriptChecks, run_with_runner

import transcript  # noqa: E402  (tools/, put on the path by firmware)

NUMBER = re.compile(rb"[+-]?[0-9]+\.[0-9]+")


class EmulatedBoardFirmware(TranscriptChecks):
    def test_whole_run_and_comparison_with_the_host(self):
        mps2 = self.check_whole_run("mps2", MPS2_FIRMWARE)

        host_file = TRANSCRIPTS / "host.txt"
        host = host_file.read_bytes() if host_file.exists() else run_with_runner("host", HOST_FIRMWARE)
        self.report_differences(host, mps2)

    def report_differences(self, host: bytes, mps2: bytes) -> None:
        """Lists every line where the two targets differ.

        The two C libraries' sinf, expf, tanhf and powf may differ in the last
        bit, which moves numbers and can move the converging epoch; the text
        around the numbers may never differ.
        """
        host_lines, mps2_lines = host.split(b"\r\n"), mps2.split(b"\r\n")
        differing = [(n + 1, a, b) for n, (a, b) in enumerate(zip(host_lines, mps2_lines)) if a != b]
        print(f"host and emulated board differ in {len(differing)} lines"
              f" (host {len(host_lines)} lines, emulated board {len(mps2_lines)} lines)")
        for number, a, b in differing:
            print(f"  line {number}:\n    host: {a.decode()}\n    mps2: {b.decode()}")
            self.assertEqual(NUMBER.sub(b"#", a), NUMBER.sub(b"#", b),
                             "only numbers may differ between targets")
        host_report = transcript.parse(host).report
        mps2_report = transcript.parse(mps2).report
        self.assertEqual([(r.t, r.x, r.true) for r in host_report],
                         [(r.t, r.x, r.true) for r in mps2_report],
                         "the series itself prints the same on both targets")


if __name__ == "__main__":
    unittest.main()
