#!/usr/bin/python3
"""A stand-in for the firmware: replays a recorded console transcript.

    fake_firmware.py FIXTURE [--chunk N] [--pause S] [--gate-after BYTES --gate FILE]
                             [--then sleep|exit:N|signal:NAME] [--pidfile FILE]

Writes the transcript to standard output in chunks of N bytes with a pause
between them, then does what --then says: sleep (the default: the real
firmware idles for ever once its report is out), exit with status N, or kill
itself with a signal.  Whatever it does, it ends with the process that
started it, or after two minutes at the latest.  --gate holds the output
after BYTES bytes until FILE exists.  --pidfile writes "PID HELPER_PID": this process's id and that of a
helper process it starts in its own process group, to check that the whole
group is stopped.
"""

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import time


LIFETIME_S = 120  # a stand-in left behind by a failed test ends by itself


def end_with_parent() -> None:
    """Asks Linux for SIGTERM when the process that started this one ends."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def main() -> None:
    end_with_parent()
    started = time.monotonic()
    parser = argparse.ArgumentParser()
    parser.add_argument("fixture")
    parser.add_argument("--chunk", type=int, default=64)
    parser.add_argument("--pause", type=float, default=0.002)
    parser.add_argument("--gate")
    parser.add_argument("--gate-after", type=int, default=0)
    parser.add_argument("--then", default="sleep")
    parser.add_argument("--pidfile")
    args = parser.parse_args()

    if args.pidfile:
        # Left to the runner to stop, with the rest of the process group.
        helper = subprocess.Popen(["sleep", str(LIFETIME_S)], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(args.pidfile + ".tmp", "w") as f:
            f.write(f"{os.getpid()} {helper.pid}\n")
        os.rename(args.pidfile + ".tmp", args.pidfile)

    with open(args.fixture, "rb") as f:
        data = f.read()
    out = sys.stdout.buffer
    position = 0
    while position < len(data):
        end = min(len(data), position + args.chunk)
        if args.gate and position < args.gate_after <= end:
            end = args.gate_after
        out.write(data[position:end])
        out.flush()
        position = end
        if args.gate and position == args.gate_after:
            while not os.path.exists(args.gate) and time.monotonic() - started < LIFETIME_S:
                time.sleep(0.01)
        time.sleep(args.pause)

    what, _, value = args.then.partition(":")
    if what == "exit":
        sys.exit(int(value))
    if what == "signal":
        os.kill(os.getpid(), getattr(signal, "SIG" + value))
    time.sleep(max(0.0, LIFETIME_S - (time.monotonic() - started)))


if __name__ == "__main__":
    main()
