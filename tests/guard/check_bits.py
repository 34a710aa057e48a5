#!/usr/bin/python3
"""Holds a whole training run to its recorded bits.

Runs the guard build of the firmware (the firmware plus a hash of its final
parameter vector after the report) and compares the transcript's SHA-256 and
the parameter hash with the values recorded in expected.txt for the target.
Any change to a result bit changes at least one of them.

The hashes are the check. On a failure it says where and maybe why: the first
line that differs from the recorded run's console (transcript_TARGET.txt) and
the C library now and at the recording, since the C library's expf, tanhf,
sinf and powf are part of every result on the target.

    check_bits.py TARGET FIRMWARE [--compiler CXX]            check
    check_bits.py TARGET FIRMWARE [--compiler CXX] --record   write transcript_TARGET.txt,
                                                              print the line for expected.txt

CXX is the build's compiler: on a board, the C library is the newlib of its
headers (the host's is the glibc the firmware runs with).
"""

from __future__ import annotations

import argparse
import hashlib
import os
import re
import subprocess
import sys
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
EXPECTED = HERE / "expected.txt"
PARAMS_LINE = re.compile(rb"parameters fnv1a64=([0-9a-f]{16})\r\n")
NEWLIB_VERSION = re.compile(r'^#define _NEWLIB_VERSION "([^"]+)"$', re.MULTILINE)
TIME_LIMIT = 800  # seconds


def transcript_file(target: str) -> Path:
    return HERE / f"transcript_{target}.txt"


def run(target: str, firmware: str) -> bytes:
    """The firmware's console up to and including the parameter hash."""
    command = [firmware] if target == "host" else [str(ROOT / "tools" / "mps2-run"), firmware]
    output = b""
    started = time.monotonic()
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as process:
        assert process.stdout is not None
        try:
            while not (match := PARAMS_LINE.search(output)):
                chunk = process.stdout.read1(4096)
                if not chunk:
                    raise SystemExit(f"firmware ended before the parameter hash:\n{output.decode(errors='replace')}")
                output += chunk
                if time.monotonic() - started > TIME_LIMIT:
                    raise SystemExit("no parameter hash within the time limit")
        finally:
            process.kill()
    return output[:match.end()]


def hashes(console: bytes) -> tuple[str, str]:
    """(SHA-256 of the transcript before the parameter line, the parameter hash)."""
    match = PARAMS_LINE.search(console)
    if match is None:
        return hashlib.sha256(console).hexdigest(), "none"
    return hashlib.sha256(console[:match.start()]).hexdigest(), match.group(1).decode()


def c_library(target: str, compiler: str | None) -> str:
    """The C library the firmware's results come from, e.g. "glibc 2.36" or "newlib 4.3.0"."""
    if target == "host":
        return os.confstr("CS_GNU_LIBC_VERSION") or "unknown"
    if not compiler:
        return "unknown (no --compiler given)"
    try:
        result = subprocess.run([compiler, "-dM", "-E", "-x", "c", "-include", "newlib.h", "-"],
                                input="", capture_output=True, text=True, check=False)
    except OSError as error:
        return f"unknown ({error})"
    match = NEWLIB_VERSION.search(result.stdout)
    return f"newlib {match.group(1)}" if match else f"unknown (no _NEWLIB_VERSION from {compiler})"


def recorded(target: str) -> tuple[str, str, str] | None:
    """(transcript SHA-256, parameter hash, C library) as recorded for the target."""
    for line in EXPECTED.read_text().splitlines():
        fields = line.split(maxsplit=3)
        if len(fields) == 4 and not line.startswith("#") and fields[0] == target:
            return fields[1], fields[2], fields[3]
    return None


def first_difference(recorded_console: bytes, console: bytes) -> tuple[int, str, str] | None:
    """(line number, recorded line, line now) of the first line that differs, or None."""
    before = recorded_console.removesuffix(b"\r\n").split(b"\r\n")
    now = console.removesuffix(b"\r\n").split(b"\r\n")
    for index in range(max(len(before), len(now))):
        was, is_ = line_at(before, index), line_at(now, index)
        if was != is_:
            return index + 1, was, is_
    return None


def line_at(lines: list[bytes], index: int) -> str:
    if index >= len(lines):
        return "(no such line)"
    return lines[index].decode(errors="replace") or "(empty line)"


def likely_cause(library_then: str, library_now: str, printed_as_recorded: bool) -> str:
    if library_now.startswith("unknown"):
        return "The C library's version is not known here: the cause may be it or the project's own arithmetic."
    if library_now != library_then:
        return (f"The C library changed since the recording ({library_then}, now {library_now}). Its "
                "expf, tanhf, sinf and powf may round differently in the last bit, and every later "
                "result follows. If nothing of the project changed, that is the cause: check that the "
                "lines differ only in their numbers and record anew (--record).")
    if printed_as_recorded:
        return ("Every printed line is as recorded, but the final parameters differ: a result bit of "
                "the project's own arithmetic changed by less than the printout shows (a contraction "
                "into a fused multiply-add, a reordered sum, a changed flag or code).")
    return ("The C library is the recording's, so the project's own arithmetic changed: a contraction "
            "into a fused multiply-add, a reordered sum, a changed flag or code. The first differing "
            "line is the first result that shows it.")


def explain_failure(target: str, console: bytes, recorded_values: tuple[str, str, str],
                    library_now: str) -> None:
    difference = first_difference(transcript_file(target).read_bytes(), console)
    if difference:
        number, was, is_ = difference
        print(f"first difference from {transcript_file(target).name}: line {number}")
        print(f"  recorded: {was}")
        print(f"  now:      {is_}")
    library_then = recorded_values[2]
    print(f"C library: {library_now} (recorded with {library_then})")
    printed_as_recorded = hashes(console)[0] == recorded_values[0]
    print(textwrap.fill(likely_cause(library_then, library_now, printed_as_recorded), width=100))


def check(target: str, firmware: str, library_now: str) -> int:
    want = recorded(target)
    if want is None:
        print(f"no recorded values for {target} in {EXPECTED}")
        return 1
    saved = transcript_file(target)
    if not saved.exists() or hashes(saved.read_bytes()) != want[:2]:
        print(f"{saved.name} is not the run recorded in {EXPECTED.name}: record both anew (--record)")
        return 1

    console = run(target, firmware)
    transcript_hash, params_hash = hashes(console)
    print(f"{target}: transcript sha256 {transcript_hash} (recorded {want[0]})")
    print(f"{target}: parameters fnv1a64 {params_hash} (recorded {want[1]})")
    if (transcript_hash, params_hash) != want[:2]:
        print("FAILED: the training's result bits changed")
        explain_failure(target, console, want, library_now)
        return 1
    print("every bit as recorded" + ("" if library_now == want[2] else
                                     f" (C library {library_now}, recorded with {want[2]})"))
    return 0


def record(target: str, firmware: str, library_now: str) -> int:
    console = run(target, firmware)
    transcript_file(target).write_bytes(console)
    print(" ".join([target, *hashes(console), library_now]))
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("target")
    parser.add_argument("firmware")
    parser.add_argument("--compiler", help="the build's compiler (a board's C library is found from it)")
    parser.add_argument("--record", action="store_true", help="record this run instead of checking it")
    args = parser.parse_args()
    library_now = c_library(args.target, args.compiler)
    return (record if args.record else check)(args.target, args.firmware, library_now)


if __name__ == "__main__":
    sys.exit(main())
