#!/usr/bin/python3
"""Holds a whole training run to its recorded bits.

Runs the guard build of the firmware (the firmware plus a hash of its final
parameter vector after the report) and compares the transcript's SHA-256 and
the parameter hash with the values recorded in expected.txt for the target.
Any change to a result bit changes at least one of them.

    check_bits.py TARGET FIRMWARE            check
    check_bits.py TARGET FIRMWARE --record   print the line to record
"""

from __future__ import annotations

import hashlib
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
EXPECTED = HERE / "expected.txt"
PARAMS_LINE = re.compile(rb"parameters fnv1a64=([0-9a-f]{16})\r\n")
TIME_LIMIT = 800  # seconds


def run(target: str, firmware: str) -> tuple[str, str]:
    command = [firmware] if target == "host" else [str(ROOT / "tools" / "mps2-run"), firmware]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert process.stdout is not None
    output = b""
    started = time.monotonic()
    try:
        while not PARAMS_LINE.search(output):
            chunk = process.stdout.read1(4096)
            if not chunk:
                raise SystemExit(f"firmware ended before the parameter hash:\n{output.decode(errors='replace')}")
            output += chunk
            if time.monotonic() - started > TIME_LIMIT:
                raise SystemExit("no parameter hash within the time limit")
    finally:
        process.kill()
        process.wait()
    match = PARAMS_LINE.search(output)
    transcript = output[:match.start()]
    return hashlib.sha256(transcript).hexdigest(), match.group(1).decode()


def recorded(target: str) -> tuple[str, str] | None:
    for line in EXPECTED.read_text().splitlines():
        fields = line.split()
        if fields and not line.startswith("#") and fields[0] == target:
            return fields[1], fields[2]
    return None


def main() -> int:
    target, firmware = sys.argv[1], sys.argv[2]
    transcript_hash, params_hash = run(target, firmware)
    if "--record" in sys.argv[3:]:
        print(f"{target} {transcript_hash} {params_hash}")
        return 0
    want = recorded(target)
    if want is None:
        print(f"no recorded values for {target} in {EXPECTED}")
        return 1
    print(f"{target}: transcript sha256 {transcript_hash} (recorded {want[0]})")
    print(f"{target}: parameters fnv1a64 {params_hash} (recorded {want[1]})")
    if (transcript_hash, params_hash) != want:
        print("FAILED: the training's result bits changed")
        return 1
    print("every bit as recorded")
    return 0


if __name__ == "__main__":
    sys.exit(main())
