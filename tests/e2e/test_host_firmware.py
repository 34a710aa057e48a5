"""The host build of the firmware, end to end, and its fault paths."""

from __future__ import annotations

import os
import signal
import subprocess
import time
import unittest

from pathlib import Path

from firmware import HOST_FIRMWARE, BANNER_BYTES, TranscriptChecks, grid_epochs_below, run_with_runner

import transcript  # noqa: E402  (tools/, put on the path by firmware)

NAN_FIRMWARE = os.environ.get("LARKSPUR_NAN_FIRMWARE")

PANIC_HEADER = b"\r\n*** PANIC ***\r\n\r\n"


def run_direct(env_extra: dict[str, str], stop_after_event: str | None = None,
               timeout: float = 120) -> tuple[int | None, bytes, str, float]:
    """Runs the host firmware with test hooks; returns (status, stdout, trace, seconds).

    With stop_after_event, the firmware is stopped once the platform trace shows
    that event (it never ends by itself); status is then None.
    """
    env = dict(os.environ, LARKSPUR_TRACE="1", **env_extra)
    started = time.monotonic()
    process = subprocess.Popen([str(HOST_FIRMWARE)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env)
    trace = []
    status = None
    assert process.stderr is not None
    for raw in process.stderr:
        event = raw.decode().rstrip("\n")
        trace.append(event)
        if stop_after_event and event == f"[platform] {stop_after_event}":
            process.send_signal(signal.SIGKILL)
            break
        if time.monotonic() - started > timeout:
            process.kill()
            raise AssertionError(f"no '{stop_after_event}' within {timeout} s: {trace}")
    out, _ = process.communicate()
    if not stop_after_event:
        status = process.returncode
    return status, out, "\n".join(trace), time.monotonic() - started


class HostFirmware(TranscriptChecks):
    def test_whole_run_through_the_runner_twice_gives_the_same_bytes(self):
        self.check_whole_run("host", HOST_FIRMWARE)

    def test_start_up_order_and_led_pin(self):
        _, out, trace, _ = run_direct({}, stop_after_event="sleep_ms 1000")
        events = [line.removeprefix("[platform] ") for line in trace.splitlines()]
        self.assertEqual(events[:6], [
            "clock vco=1500000000 postdiv1=5 postdiv2=2 sys_khz=150000",
            "gpio_init 25",
            "gpio_set_dir out 25",
            "stdio_init_all",
            "sleep_ms 1500",
            "sleep_ms 1000",  # the idle loop, after the report
        ])
        self.assertTrue(out.startswith(BANNER_BYTES))


class HostFaultPaths(unittest.TestCase):
    @unittest.skipUnless(NAN_FIRMWARE, "needs the NaN build of the firmware (LARKSPUR_NAN_FIRMWARE)")
    def test_non_finite_loss_trains_to_the_epoch_limit(self):
        data = run_with_runner("host", Path(NAN_FIRMWARE))
        parsed = transcript.parse(data)
        self.assertEqual([entry.epoch for entry in parsed.log], grid_epochs_below(transcript.MAX_EPOCHS))
        for entry in parsed.log:
            self.assertIn(entry.text, ("nan", "-nan"))
        self.assertEqual(parsed.outcome, transcript.EPOCH_LIMIT)
        self.assertEqual(len(parsed.report), transcript.REPORT_ROWS)
        self.assertEqual(parsed.unexpected, [])

    def test_unreachable_clock_halts_before_pin_or_console(self):
        status, out, trace, _ = run_direct({"LARKSPUR_XOSC_KHZ": "12001"})
        self.assertNotEqual(status, 0)
        self.assertEqual(out, b"", "the console was never started: nothing shows")
        self.assertEqual(trace, "[platform] panic")

    def test_heap_exhaustion_stops_with_out_of_memory(self):
        status, out, trace, _ = run_direct({"LARKSPUR_HEAP_LIMIT": "64"})
        self.assertNotEqual(status, 0)
        self.assertEqual(out, BANNER_BYTES + PANIC_HEADER + b"Out of memory\r\n\r\n")
        self.assertNotIn("sleep_ms 1000", trace)

    def test_port_closed_for_the_whole_run(self):
        _, shown, _, open_seconds = run_direct({}, stop_after_event="sleep_ms 1000")
        _, out, trace, closed_seconds = run_direct({"LARKSPUR_PORT_OPEN_AFTER_MS": "never"},
                                                   stop_after_event="sleep_ms 1000")
        self.assertEqual(out, b"")
        self.assertIn("sleep_ms 1000", trace, "training and report ran to the idle loop")
        print(f"open port: {open_seconds:.2f} s, closed port: {closed_seconds:.2f} s "
              f"({len(shown)} bytes shown vs none)")

    def test_port_opened_during_training_shows_complete_lines(self):
        _, full, _, _ = run_direct({}, stop_after_event="sleep_ms 1000")
        _, late, _, _ = run_direct({"LARKSPUR_PORT_OPEN_AFTER_MS": "1600"},
                                   stop_after_event="sleep_ms 1000")
        self.assertTrue(late, "the report comes after the port opened")
        self.assertTrue(full.endswith(late))
        self.assertNotEqual(late, full)
        cut = len(full) - len(late)
        self.assertEqual(full[cut - 2:cut], b"\r\n", "output starts at a line boundary")


if __name__ == "__main__":
    unittest.main()
