"""tools/run with a stand-in firmware that replays recorded transcripts."""

import os
import signal
import tempfile
import time
import unittest

from support import (RUN, Watched, fake_command, fixture, fixture_path, run_tool,
                     wait_gone)


def read_pids(path):
    deadline = time.monotonic() + 10
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("the stand-in firmware did not start")
        time.sleep(0.01)
    with open(path) as f:
        return [int(word) for word in f.read().split()]


class RunTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write_fixture(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_fake(self, transcript_path, *fake_options, run_options=(), timeout=60):
        """Runs tools/run on the stand-in; returns (status, stdout, stderr, pids)."""
        pidfile = self.path("pids")
        if os.path.exists(pidfile):
            os.remove(pidfile)
        result = run_tool(RUN, "--command",
                          fake_command(transcript_path, "--pidfile", pidfile, *fake_options),
                          *run_options, timeout=timeout)
        pids = read_pids(pidfile)
        return result.returncode, result.stdout, result.stderr.decode(), pids

    def assert_stopped(self, pids):
        for pid in pids:
            self.assertTrue(wait_gone(pid), f"process {pid} of the stand-in is still running")


class CompleteRuns(RunTestCase):
    def test_report_complete_exits_0_and_stops_the_idling_firmware(self):
        for name, said in [("converged", "converged at epoch 11549"),
                           ("epoch_limit", "stopped at the epoch limit")]:
            with self.subTest(name):
                started = time.monotonic()
                status, out, err, pids = self.run_fake(fixture_path(name), "--then", "sleep")
                self.assertEqual(status, 0, err)
                self.assertEqual(out, fixture(name))  # byte for byte, CR LF included
                self.assertIn(said, err)
                self.assertNotIn("unexpected", err)
                self.assert_stopped(pids)
                self.assertLess(time.monotonic() - started, 30)

    def test_console_is_passed_on_as_it_comes(self):
        # The stand-in holds back everything after the banner until the banner
        # has come out of tools/run: a buffered copy would wait for ever.
        gate = self.path("go")
        data = fixture("converged")
        banner_end = data.index(b"\r\n\r\n") + 4
        run = Watched([RUN, "--command", fake_command(
            fixture_path("converged"), "--gate", gate, "--gate-after", str(banner_end))])
        self.addCleanup(run.kill)
        run.wait_stdout(data[:banner_end])
        self.assertEqual(bytes(run.stdout), data[:banner_end])
        open(gate, "w").close()
        status, out, err = run.finish()
        self.assertEqual((status, out), (0, data), err)

    def test_unexpected_line_passes_through_and_is_named_once(self):
        data = fixture("converged").replace(b"Epoch  4096", b"usb: re-enumerated\r\nEpoch  4096")
        status, out, err, pids = self.run_fake(self.write_fixture("noisy.txt", data),
                                               "--chunk", "7")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, data)
        self.assertEqual(err.count("usb: re-enumerated"), 1, err)
        self.assertIn("line 7", err)

    def test_output_split_anywhere_reads_the_same(self):
        # One byte at a time: lines, the CR LF pairs and the 24th row all split.
        status, out, err, _ = self.run_fake(fixture_path("epoch_limit"), "--chunk", "1",
                                            "--pause", "0")
        self.assertEqual((status, out), (0, fixture("epoch_limit")), err)


class FailedRuns(RunTestCase):
    def test_panic(self):
        # (case, what the stand-in does after the transcript)
        for case, then in [("halts like the boards", "sleep"),
                           ("exits like the host program", "exit:1")]:
            with self.subTest(case):
                status, out, err, pids = self.run_fake(fixture_path("panic"), "--then", then)
                self.assertEqual(status, 1, err)
                self.assertEqual(out, fixture("panic"))
                self.assertIn("panicked: Out of memory", err)
                self.assertNotIn("exited", err)
                self.assert_stopped(pids)

    def test_panic_text_cut_short(self):
        # The header, then nothing more from a board that has halted.
        data = fixture("panic").replace(b"Out of memory\r\n\r\n", b"")
        status, out, err, pids = self.run_fake(self.write_fixture("short.txt", data))
        self.assertEqual((status, out), (1, data), err)
        self.assertIn("panicked", err)
        self.assert_stopped(pids)

    def test_firmware_ends_before_the_report(self):
        # (case, --then, words of the message)
        for case, then, words in [("exit 0", "exit:0", "exited with status 0"),
                                  ("exit 3", "exit:3", "exited with status 3"),
                                  ("crash", "signal:SEGV", "killed by SIGSEGV")]:
            with self.subTest(case):
                status, out, err, pids = self.run_fake(fixture_path("truncated"), "--then", then)
                self.assertEqual(status, 3, err)
                self.assertEqual(out, fixture("truncated"))
                self.assertIn(words, err)
                self.assertIn("before the report was complete", err)
                self.assertIn("10 of 24", err)
                self.assertNotIn("Traceback", err)
                self.assert_stopped(pids)

    def test_time_limit(self):
        started = time.monotonic()
        status, out, err, pids = self.run_fake(fixture_path("truncated"),
                                               run_options=("--timeout", "1"))
        self.assertEqual(status, 4, err)
        self.assertEqual(out, fixture("truncated"))
        self.assertIn("time limit of 1 s", err)
        self.assert_stopped(pids)
        self.assertLess(time.monotonic() - started, 20)

    def test_plot_after_a_failed_run_draws_what_there_is(self):
        figure_path = self.path("training.png")
        status, _, err, _ = self.run_fake(fixture_path("truncated"), "--then", "exit:0",
                                          run_options=("--plot", figure_path))
        self.assertEqual(status, 3, err)
        self.assertIn("drew 10 of 24 report rows", err)
        with open(figure_path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_stopped_by_a_signal_stops_the_firmware(self):
        pidfile = self.path("pids")
        run = Watched([RUN, "--command", fake_command(fixture_path("truncated"),
                                                      "--pidfile", pidfile)])
        self.addCleanup(run.kill)
        run.wait_stdout(fixture("truncated"))
        pids = read_pids(pidfile)
        run.process.send_signal(signal.SIGTERM)
        status, _, err = run.finish()
        self.assertEqual(status, 130, err)
        self.assert_stopped(pids)

    def test_cannot_start(self):
        absent = self.path("absent")
        # (case, arguments, words of the message)
        cases = [
            ("host firmware missing", ["--target", "host", "--firmware", absent], "not found"),
            ("mps2 image missing", ["--target", "mps2", "--firmware", absent], "not found"),
            ("command missing", ["--command", absent + " --flag"], "no such file"),
            ("command not executable", ["--command", fixture_path("converged")], "not executable"),
        ]
        for case, args, words in cases:
            with self.subTest(case):
                result = run_tool(RUN, *args)
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 5, err)
                self.assertIn(words, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertEqual(result.stdout, b"")

    def test_bad_arguments(self):
        for args in (["--port", "/dev/null", "--target", "host"], ["--timeout", "0"],
                     ["--plot", "figure.bmp"], ["--firmware", "a", "--command", "b"]):
            with self.subTest(args):
                result = run_tool(RUN, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertNotIn(b"Traceback", result.stderr)


HOST_FIRMWARE = os.environ.get("LARKSPUR_HOST_FIRMWARE") or os.path.join(
    os.path.dirname(RUN), "..", "build", "host", "demo", "larkspur")


@unittest.skipUnless(os.access(HOST_FIRMWARE, os.X_OK), "the host firmware is not built")
class HostFirmware(RunTestCase):
    """The real host program: a whole run, and a panic through its heap limit."""

    def test_whole_run(self):
        result = run_tool(RUN, "--target", "host", "--firmware", HOST_FIRMWARE, timeout=120)
        err = result.stderr.decode()
        self.assertEqual(result.returncode, 0, err)
        self.assertTrue(result.stdout.startswith(b"GRU online-training demo on RP2350\r\n\r\n"))
        self.assertTrue(result.stdout.endswith(b"\r\n"))
        self.assertIn("report complete (24 rows)", err)
        self.assertNotIn("unexpected", err)

    def test_out_of_memory_panic(self):
        env = dict(os.environ, LARKSPUR_HEAP_LIMIT="0")
        result = run_tool(RUN, "--target", "host", "--firmware", HOST_FIRMWARE, env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, fixture("panic"))
        self.assertIn(b"panicked: Out of memory", result.stderr)


if __name__ == "__main__":
    unittest.main()
