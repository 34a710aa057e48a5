#!/usr/bin/python3
"""Prints the firmware's footprint on the emulated board and checks its stack.

    footprint.py FOOTPRINT_ELF FIRMWARE_ELF [--stack-budget BYTES]

FOOTPRINT_ELF is the firmware built with the stack paint (it ends the emulator
after the report with one 'footprint ...' line); FIRMWARE_ELF the firmware
itself, whose text, data and bss are reported.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("footprint_elf")
    parser.add_argument("firmware_elf")
    parser.add_argument("--stack-budget", type=int, default=2048)
    args = parser.parse_args()

    size = subprocess.run(["arm-none-eabi-size", args.firmware_elf], capture_output=True,
                          text=True, check=True).stdout.splitlines()[1].split()
    text, data, bss = (int(v) for v in size[:3])
    # Under -icount the board's interrupts land on the same instructions every
    # run, so the high-water mark is repeatable (free-running, an interrupt taken
    # at the deepest call adds up to about 70 bytes).
    run = subprocess.run([str(ROOT / "tools" / "mps2-run"), args.footprint_elf, "-icount", "shift=0"],
                         capture_output=True,
                         timeout=540, check=False)
    match = re.search(rb"footprint stack_high_water=(\d+) heap_in_use=(\d+) heap_arena=(\d+) stack_size=(\d+)",
                      run.stdout)
    if run.returncode != 0 or not match:
        print(f"the footprint run failed (status {run.returncode}):\n{run.stdout[-2000:].decode(errors='replace')}")
        return 1
    stack, heap, arena, stack_size = (int(v) for v in match.groups())
    print("emulated board footprint")
    print(f"  text {text} B, data {data} B, bss {bss} B  ({Path(args.firmware_elf).name})")
    print(f"  heap in use after set-up {heap} B (arena {arena} B)")
    print(f"  stack high-water mark of a whole run {stack} B, budget {args.stack_budget} B"
          f" (the board's main stack; {stack_size} B reserved on the emulated board)")
    if stack > args.stack_budget:
        print("FAILED: the stack exceeds its budget")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
