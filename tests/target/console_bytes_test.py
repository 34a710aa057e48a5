#!/usr/bin/env python3
"""Runs the console firmware under tools/mps2-run and compares its standard
output byte for byte, and its exit status.

usage: console_bytes_test.py MPS2_RUN CONSOLE_BYTES_ELF
"""

import subprocess
import sys

EXIT_STATUS = 7


def expected() -> bytes:
    out = b"plain\r\n" + b"crlf\r\n" + b"cr\r" + b"\n" + b"puts\r\n" + b"stderr\r\n"
    out += b"nul:\x00:end\r\n"
    # Bytes 0..255: only the LF (after TAB, not after CR) gains a CR.
    out += bytes(range(0x0A)) + b"\r" + bytes(range(0x0A, 0x100))
    out += bytes(ord("a") + i % 26 for i in range(300)) + b"\r\n"
    out += b"float 0.667\r\n"
    return out


def first_difference(a: bytes, b: bytes) -> int:
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main() -> int:
    runner, elf = sys.argv[1:3]
    run = subprocess.run([runner, elf], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    want = expected()
    ok = True
    if run.stdout != want:
        at = first_difference(run.stdout, want)
        print(f"stdout differs at byte {at} (got {len(run.stdout)} bytes, want {len(want)})")
        print(f"  got:  {run.stdout[max(0, at - 16):at + 16]!r}")
        print(f"  want: {want[max(0, at - 16):at + 16]!r}")
        ok = False
    if run.returncode != EXIT_STATUS:
        print(f"exit status {run.returncode}, want {EXIT_STATUS}")
        ok = False
    if run.stderr:
        print(f"stderr: {run.stderr.decode(errors='replace')}")
    print("console bytes and exit status as expected" if ok else "console check failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
