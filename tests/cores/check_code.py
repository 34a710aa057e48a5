#!/usr/bin/env python3
"""Checks the code of a bring-up image for an emulated core (cores-bringup.elf).

The float results are exact only if the compiler made the code they are
computed by as written:
  - every __builtin_fmaf a vfma.f32, and no a*b+c written apart contracted
    into one (bringup_dot_apart has a vmul.f32 and a vadd.f32, no vfma);
  - divisions and square roots the FPU's own vdiv.f32 and vsqrt.f32;
  - no call from the compute code (bringup_*, the library's gru_*, adam_*,
    its steps and its own expf, tanhf and powf) to the C library's maths or
    to a soft-float helper (fmaf in newlib rounds twice);
  - no vector float instruction anywhere (the M55's vector extension flushes
    subnormals to zero, so a vectorised float loop would not be exact).

    check_code.py IMAGE.elf [--objdump arm-none-eabi-objdump]
"""
import argparse
import re
import subprocess
import sys

COMPUTE = re.compile(r"^(bringup_|gru_|adam_update$|_Z.*(lk_expf|lk_tanhf|lk_powf|forward_step|backward_step))")
FORBIDDEN_CALL = re.compile(
    r"^(fmaf?|sqrtf?|expf?|tanhf?|powf?|sinf?|cosf?|logf?|__aeabi_[fd]\w*|__\w+[sd]f[23]\w*|__\w+[sd]f[sd]i\w*|__(float|fix)\w*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(?P<name>[^>]+)>:$")
CALL = re.compile(r"\s(bl|blx|b|b\.w)\s+[0-9a-f]+ <(?P<target>[^>+]+)(\+0x[0-9a-f]+)?>")
VECTOR_FLOAT = re.compile(r"\sv\w+\.f(16|32)\s.*\bq\d+")


def functions(disassembly):
    current, lines = None, {}
    for line in disassembly.splitlines():
        match = FUNCTION.match(line)
        if match:
            current = match.group("name")
            lines[current] = []
        elif current is not None and line.strip():
            lines[current].append(line)
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("image")
    parser.add_argument("--objdump", default="arm-none-eabi-objdump")
    args = parser.parse_args()

    disassembly = subprocess.run([args.objdump, "-d", "--no-show-raw-insn", args.image],
                                 check=True, capture_output=True, text=True).stdout
    code = functions(disassembly)
    faults = []

    def count(name, pattern):
        if name not in code:
            faults.append(f"{name}: not in the image")
            return 0
        return sum(1 for line in code[name] if re.search(pattern, line))

    for name, instruction in [("bringup_dot_fma", "vfma.f32"), ("bringup_fma", "vfma.f32"),
                              ("bringup_div", "vdiv.f32"), ("bringup_sqrt", "vsqrt.f32"),
                              ("bringup_dot_apart", "vmul.f32"), ("bringup_dot_apart", "vadd.f32")]:
        if name in code and count(name, r"\s" + re.escape(instruction) + r"\s") == 0:
            faults.append(f"{name}: no {instruction}")
    if count("bringup_dot_apart", r"\svfm[as]\.f32\s"):
        faults.append("bringup_dot_apart: a*b + s, written apart, was contracted into a fused multiply-add")

    compute = sorted(name for name in code if COMPUTE.search(name))
    library_fmas = 0
    for name in compute:
        fmas = count(name, r"\svfm[as]\.f32\s")
        if not name.startswith("bringup_"):
            library_fmas += fmas
        for line in code[name]:
            call = CALL.search(line)
            if call and FORBIDDEN_CALL.match(call.group("target")):
                faults.append(f"{name}: calls {call.group('target')}")
    if library_fmas == 0:
        faults.append("the library's steps: no vfma.f32 at all")

    for name, lines in code.items():
        for line in lines:
            if VECTOR_FLOAT.search(line):
                faults.append(f"{name}: vector float instruction: {line.strip()}")
                break

    print(f"{args.image}: {len(compute)} compute functions, {library_fmas} fused multiply-adds in the library's")
    for fault in faults:
        print("FAULT:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
