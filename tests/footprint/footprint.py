#!/usr/bin/python3
"""Prints the firmware's footprint on the emulated board and checks its stack.

    footprint.py FOOTPRINT_ELF FIRMWARE_ELF [--stack-budget BYTES]

FOOTPRINT_ELF is the firmware built with the stack paint (it ends the emulator
after the report with one 'footprint ...' line); FIRMWARE_ELF the firmware
itself, whose text, data and bss are reported. The stack's high-water mark
must fit the budget (by default the real board's main stack less the
interrupts' reserve, from the build's CMakeCache.txt) and may not exceed the
worst case that tools/stack_usage.py finds in FOOTPRINT_ELF's code (from the
reset handler, with one SysTick interrupt on top): a higher mark would mean
the analysis misses a path.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.dont_write_bytecode = True

import stack_usage  # noqa: E402


def cached(elf: Path, name: str) -> int:
    """A value from the CMakeCache.txt of the build that made `elf`."""
    for folder in elf.resolve().parents:
        cache = folder / "CMakeCache.txt"
        if cache.is_file():
            m = re.search(rf"^{name}:\w+=(\d+)$", cache.read_text(), re.M)
            if m:
                return int(m.group(1))
    raise SystemExit(f"{name} is not in the CMakeCache.txt of {elf}'s build")


def static_worst_case(elf: Path, entry: str, interrupt: str | None = None) -> int:
    """The deepest stack from `entry`, with one `interrupt` on top."""
    graph, _ = stack_usage.analyse(elf)
    depth, _ = graph.depth(graph.function(entry))
    if interrupt:
        depth += stack_usage.EXCEPTION_FRAME + graph.depth(graph.function(interrupt))[0]
    return depth


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("footprint_elf", type=Path)
    parser.add_argument("firmware_elf", type=Path)
    parser.add_argument("--stack-budget", type=int)
    args = parser.parse_args()
    budget = args.stack_budget
    if budget is None:
        budget = (cached(args.footprint_elf, "LARKSPUR_MAIN_STACK_SIZE")
                  - cached(args.footprint_elf, "LARKSPUR_IRQ_STACK_RESERVE"))

    size = subprocess.run(["arm-none-eabi-size", str(args.firmware_elf)], capture_output=True,
                          text=True, check=True).stdout.splitlines()[1].split()
    text, data, bss = (int(v) for v in size[:3])
    # Under -icount the board's interrupts land on the same instructions every
    # run, so the high-water mark is repeatable (free-running, an interrupt taken
    # at the deepest call adds up to about 70 bytes).
    run = subprocess.run([str(ROOT / "tools" / "mps2-run"), str(args.footprint_elf), "-icount", "shift=0"],
                         capture_output=True,
                         timeout=540, check=False)
    match = re.search(rb"footprint stack_high_water=(\d+) heap_in_use=(\d+) heap_arena=(\d+) stack_size=(\d+)",
                      run.stdout)
    if run.returncode != 0 or not match:
        print(f"the footprint run failed (status {run.returncode}):\n{run.stdout[-2000:].decode(errors='replace')}")
        return 1
    stack, heap, arena, stack_size = (int(v) for v in match.groups())
    from_main = static_worst_case(args.firmware_elf, "main")
    worst = static_worst_case(args.footprint_elf, "Reset_Handler", "SysTick_Handler")
    print("emulated board footprint")
    print(f"  text {text} B, data {data} B, bss {bss} B  ({args.firmware_elf.name})")
    print(f"  heap in use after set-up {heap} B (arena {arena} B)")
    print(f"  stack high-water mark of a whole run {stack} B, budget {budget} B"
          f" (the board's main stack less its interrupts' reserve; {stack_size} B reserved on the"
          f" emulated board)")
    print(f"  stack worst case from the code {from_main} B from main (with the reset handler and a"
          f" SysTick interrupt, as measured: {worst} B)")
    failed = False
    if stack > budget:
        print("FAILED: the stack exceeds its budget")
        failed = True
    if stack > worst:
        print("FAILED: the stack went deeper than the analysis of the code allows: it misses a path")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
