"""tools/run --port, end to end: a pseudo-terminal pair stands in for the board.

The test holds the pair's master side and writes the board's console into it;
tools/run opens the slave side as the board's serial port.
"""

import os
import tempfile
import threading
import time
import tty
import unittest

from support import RUN, Watched, fixture, run_tool, shadowing


class FakeBoard:
    """A pseudo-terminal whose slave side is the board's port."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # bytes pass unchanged, CR LF included
        self.port = os.ttyname(self.slave)
        self._closed = False

    def replay(self, data: bytes, chunk: int = 40, pause: float = 0.005) -> None:
        for start in range(0, len(data), chunk):
            os.write(self.master, data[start:start + chunk])
            time.sleep(pause)

    def unplug(self) -> None:
        if not self._closed:
            self._closed = True
            os.close(self.master)
            os.close(self.slave)


class SerialRuns(unittest.TestCase):
    def start(self, board, *args):
        run = Watched([RUN, "--port", board.port, "--timeout", "30", *args])
        self.addCleanup(run.kill)
        return run

    def board(self):
        board = FakeBoard()
        self.addCleanup(board.unplug)
        return board

    def test_whole_run_through_the_port(self):
        board = self.board()
        run = self.start(board)
        run.wait_stderr("listening on " + board.port)
        data = fixture("converged")
        writer = threading.Thread(target=board.replay, args=(data,))
        writer.start()
        status, out, err = run.finish()
        writer.join()
        self.assertEqual(status, 0, err)
        self.assertEqual(out, data)
        self.assertIn("converged at epoch 11549", err)

    def test_joined_mid_run(self):
        board = self.board()
        run = self.start(board)
        run.wait_stderr("listening on")
        data = fixture("epoch_limit")
        data = data[data.index(b"Epoch 15360"):]
        board.replay(data)
        status, out, err = run.finish()
        self.assertEqual((status, out), (0, data), err)
        self.assertIn("banner was not seen", err)
        self.assertNotIn("unexpected", err)

    def test_board_goes_away_mid_run(self):
        board = self.board()
        run = self.start(board)
        run.wait_stderr("listening on")
        data = fixture("converged")
        half = data[:data.index(b"Epoch  6144")]
        board.replay(half)
        run.wait_stdout(half)
        board.unplug()
        status, out, err = run.finish()
        self.assertEqual(status, 3, err)
        self.assertEqual(out, half)
        self.assertIn(f"{board.port} went away mid-run", err)
        self.assertNotIn("Traceback", err)

    def test_waits_for_the_port_to_appear(self):
        board = self.board()
        with tempfile.TemporaryDirectory() as directory:
            link = os.path.join(directory, "ttyACM0")
            run = Watched([RUN, "--port", link, "--wait", "20", "--timeout", "30"])
            self.addCleanup(run.kill)
            run.wait_stderr("waiting up to 20 s")
            os.symlink(board.port, link)
            run.wait_stderr("listening on")
            board.replay(fixture("epoch_limit"))
            status, out, err = run.finish()
        self.assertEqual((status, out), (0, fixture("epoch_limit")), err)


class SerialFailures(unittest.TestCase):
    def test_cannot_open(self):
        with tempfile.TemporaryDirectory() as directory:
            plain = os.path.join(directory, "plain-file")
            open(plain, "w").close()
            # (case, arguments, environment, words of the message)
            cases = [
                ("board not connected", ["--port", os.path.join(directory, "ttyACM7")], None,
                 "no such device; is the board plugged in?"),
                ("not a serial port", ["--port", plain], None,
                 f"cannot open {plain}: not a serial port"),
                ("pyserial missing", ["--port", plain], shadowing("serial", os.path.join(
                    directory, "shadow")), "python3-serial"),
            ]
            for case, args, env, words in cases:
                with self.subTest(case):
                    result = run_tool(RUN, *args, env=env)
                    err = result.stderr.decode()
                    self.assertEqual(result.returncode, 5, err)
                    self.assertIn(words, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertNotIn("Traceback", err)

    def test_nothing_comes_from_a_board_that_has_finished(self):
        board = FakeBoard()
        self.addCleanup(board.unplug)
        result = run_tool(RUN, "--port", board.port, "--timeout", "1")
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertIn(b"nothing came from", result.stderr)


if __name__ == "__main__":
    unittest.main()
