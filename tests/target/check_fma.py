#!/usr/bin/env python3
"""Checks that the numeric kernels do their fused multiply-adds with the FPU's
vfma.f32 instruction and never by calling fmaf (a library call gives the same
bits, many times slower).

usage: check_fma.py OBJDUMP ELF

Looks at gru_forward, gru_backward and adam_update and at the module-local
helpers they call (should the compiler not inline them): no call or tail call
to fmaf may appear there, and vfma.f32 must.
"""

import re
import subprocess
import sys

ROOTS = ("gru_forward", "gru_backward", "adam_update")
FMA_CALLS = {"fmaf", "__wrap_fmaf", "fma", "__wrap_fma"}
LOCAL_PREFIX = "(anonymous namespace)::"

FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")
TARGET = re.compile(r"<(.+?)(?:\+0x[0-9a-f]+)?>$")  # the whole name, templates included
BRANCH = re.compile(r"^(bl|blx|b)(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(?:\.w|\.n)?$")


def base_name(name: str) -> str:
    """'gru_forward(float const*, ...)' -> 'gru_forward'."""
    key = name.replace("(anonymous namespace)", "\0")
    end = key.find("(")
    return (key if end < 0 else key[:end]).replace("\0", "(anonymous namespace)")


def disassemble(objdump: str, elf: str) -> dict[str, list[tuple[str, str]]]:
    text = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", elf], check=True,
                          capture_output=True, text=True).stdout
    functions: dict[str, list[tuple[str, str]]] = {}
    current = None
    for line in text.splitlines():
        if m := FUNCTION.match(line):
            current = functions.setdefault(m.group(1), [])
        elif current is not None and (m := INSTRUCTION.match(line)):
            current.append((m.group(1), m.group(2)))
    return functions


def callees(body: list[tuple[str, str]]) -> set[str]:
    found = set()
    for mnemonic, operands in body:
        if BRANCH.match(mnemonic) and (m := TARGET.search(operands)):
            found.add(m.group(1))
    return found


def main() -> int:
    objdump, elf = sys.argv[1:3]
    functions = disassemble(objdump, elf)
    by_base = {base_name(name): name for name in functions}
    failures = []
    for root in ROOTS:
        if root not in by_base:
            failures.append(f"{root}: not found in {elf}")
            continue
        # The root and the module-local helpers it reaches.
        seen, todo = set(), [by_base[root]]
        while todo:
            name = todo.pop()
            if name in seen:
                continue
            seen.add(name)
            for callee in callees(functions.get(name, [])):
                if base_name(callee) in FMA_CALLS:
                    failures.append(f"{root}: {name} calls {callee}")
                elif LOCAL_PREFIX in callee and callee in functions:  # templates: "void (anonymous namespace)::f<...>"
                    todo.append(callee)
        count = sum(1 for name in seen for mnemonic, _ in functions[name] if mnemonic == "vfma.f32")
        if count == 0:
            failures.append(f"{root}: no vfma.f32")
        print(f"{root}: {count} vfma.f32 in {len(seen)} function(s)")
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
