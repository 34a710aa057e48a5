#!/usr/bin/env python3
"""Runs a command and passes when it exits with STATUS and its standard
output, as a whole, matches the regular expression PATTERN (Python's re,
fullmatch, DOTALL).

    expect_exit.py STATUS PATTERN COMMAND [ARGS...]
"""
import re
import subprocess
import sys


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    status, pattern, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    run = subprocess.run(command, stdout=subprocess.PIPE)
    output = run.stdout.decode("latin-1")
    faults = []
    if run.returncode != status:
        faults.append(f"exit status {run.returncode}, not {status}")
    if not re.fullmatch(pattern, output, re.DOTALL):
        faults.append(f"output {output!r} does not match {pattern!r}")
    for fault in faults:
        print("FAULT:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
