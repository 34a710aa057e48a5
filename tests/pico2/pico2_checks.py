#!/usr/bin/env python3
"""Checks of the pico2 build (the real board, built with the user's Pico SDK).

    pico2_checks.py build         configure and build the pico2 preset
    pico2_checks.py image         the UF2 image and what its binary info says
    pico2_checks.py fmaf          no call to fmaf in our code: every fused
                                  multiply-add is a vfma.f32 (every image)
    pico2_checks.py float-calls   no call from our code into the SDK's double
                                  or float routines (its wrappers of the
                                  compiler's helpers and of the maths
                                  functions), none of them in the image at
                                  all, and, in the images built with the
                                  library's own maths (the stream firmware,
                                  the inference example), no call to the C
                                  library's transcendental functions
    pico2_checks.py fp-contract   our sources compiled with -ffp-contract=off
    pico2_checks.py same-code     every function of our numeric and firmware
                                  code (core/, demo/, stream/, examples/) in
                                  each image is the same instructions as in
                                  the emulated board's image of that firmware
    pico2_checks.py stream-flash  the stream firmware's checkpoint region: in its
                                  binary info, at the end of the flash, past
                                  the image
    pico2_checks.py stack         the main stack is the size the build asks for,
                                  guarded (the SDK's stack guard sets the stack
                                  limit register to its bottom), and its worst
                                  case from the code fits each image with the
                                  spare the build asks for: the firmware's
                                  deepest path from main and, on top, the USB
                                  console's interrupt handlers
                                  (tools/stack_usage.py)
    pico2_checks.py example       build examples/pico_sdk from scratch as a
                                  user would: its UF2 image, its named shape on
                                  the library's fast path, every fused
                                  multiply-add of the library a vfma.f32, no
                                  call into the SDK's double or float routines,
                                  its stack guarded and its worst case (main
                                  and the interrupts) within 75% of its stack

Without an SDK (PICO_SDK_PATH unset or not an SDK) every check exits with 77,
which CTest reports as skipped; same-code also skips when the emulated board's
firmware has not been built.
"""

import argparse
import difflib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

SKIP = 77

# Functions the checks must find in our code; a missing one means the checks
# looked at the wrong image.
REQUIRED_FUNCTIONS = ("gru_forward", "gru_backward", "adam_update", "main")
COMPARED_FUNCTIONS = ("gru_forward", "gru_backward", "adam_update")
REQUIRED_SOURCES = ("core/ai/gru_nn.cpp", "core/ai/adam_optim.cpp", "demo/main.cpp")


class Image:
    """One firmware the pico2 build makes, as the checks know it."""

    def __init__(self, label, path, required, own_maths):
        self.label, self.path, self.required, self.own_maths = label, Path(path), required, own_maths


# Every firmware image of the pico2 build that a user flashes: the demo, the
# stream firmware and the inference example. required: functions that must be
# among our code in it (a missing one means the checks read the wrong image);
# own_maths: built with the library's own expf, tanhf and powf.
IMAGES = (
    Image("demo", "demo/larkspur.elf", REQUIRED_FUNCTIONS, False),
    Image("stream", "stream/larkspur-stream.elf",
          ("main", "learner_add", "gru_train_sequence", "adam_update", "lk_expf", "lk_tanhf", "lk_powf"), True),
    Image("stream-infer", "examples/stream_infer/larkspur-stream-infer.elf", ("main", "gru_infer"), True),
)
# ... and the stream firmware on both cores (the SDK's multicore library).
BUILD_TARGETS = ("larkspur", "larkspur-stream", "larkspur-stream-infer", "larkspur-stream-two-cores")


class CheckFailed(Exception):
    pass


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def sdk_missing_reason():
    sdk = os.environ.get("PICO_SDK_PATH", "")
    if not sdk:
        return "PICO_SDK_PATH is not set (point it at a Pico SDK 2.1.1 to run the pico2 checks)"
    if not (Path(sdk) / "pico_sdk_init.cmake").is_file():
        return f"PICO_SDK_PATH={sdk} is not a Pico SDK (no pico_sdk_init.cmake)"
    return None


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kwargs).stdout


class Build:
    """One firmware build directory: its ELF, UF2, compile commands, tools."""

    def __init__(self, source_dir, build_dir):
        self.source_dir = Path(source_dir).resolve()
        self.dir = Path(build_dir).resolve()
        self.elf = self.dir / "demo" / "larkspur.elf"
        self.uf2 = self.dir / "demo" / "larkspur.uf2"

    def cache(self, name):
        cache = self.dir / "CMakeCache.txt"
        if cache.is_file():
            for line in cache.read_text().splitlines():
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1]
        return None

    def binutil(self, tool):
        objdump = self.cache("CMAKE_OBJDUMP") or "arm-none-eabi-objdump"
        return re.sub(r"objdump$", tool, objdump)

    def picotool(self):
        recorded = self.dir / "picotool-location.txt"
        if recorded.is_file():
            return recorded.read_text().strip()
        found = shutil.which("picotool")
        if not found:
            raise CheckFailed("picotool not found: neither recorded by the build nor on PATH")
        return found

    def our_compile_commands(self):
        """compile_commands.json entries for our own sources (not the SDK's)."""
        path = self.dir / "compile_commands.json"
        if not path.is_file():
            raise CheckFailed(f"{path} is missing")
        ours = []
        for entry in json.loads(path.read_text()):
            source = Path(entry["file"]).resolve()
            if source.is_relative_to(self.source_dir) and not source.is_relative_to(
                self.source_dir / "build"
            ):
                entry["relative"] = source.relative_to(self.source_dir).as_posix()
                ours.append(entry)
        return ours


def require_file(path, what):
    if not path.is_file():
        raise CheckFailed(f"{what} {path} is missing")


# ---------------------------------------------------------------- disassembly

def function_blocks(objdump, elf, names):
    """Instructions of each function in `names` (raw symbol names), by name."""
    out = run([objdump, "-d", "--no-show-raw-insn", str(elf)])
    blocks, current = {}, None
    for line in out.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if header:
            current = header.group(1) if header.group(1) in names else None
            if current is not None:
                blocks[current] = []
        elif current is not None and line.strip():
            if re.match(r"^\s*[0-9a-f]+:\s", line):
                blocks[current].append(line)
        elif not line.strip():
            current = None
    return blocks


def symbols_by_base_name(nm, elf):
    """Base name (gru_forward for gru_forward(float const*, ...)) -> raw names."""
    raw = run([nm, "--defined-only", str(elf)]).splitlines()
    demangled = run([nm, "--defined-only", "-C", str(elf)]).splitlines()
    names = {}
    for r, d in zip(raw, demangled):
        r_parts, d_parts = r.split(maxsplit=2), d.split(maxsplit=2)
        if len(r_parts) < 3 or r_parts[1] not in "TtWw":
            continue
        base = re.sub(r"\(.*$", "", d_parts[2].replace("(anonymous namespace)::", "")).split("::")[-1]
        names.setdefault(base, set()).add(r_parts[2])
    return names


def compile_args(entry):
    return entry.get("arguments") or shlex.split(entry["command"])


def object_file(entry):
    if "output" in entry:
        return entry["output"]
    args = compile_args(entry)
    return args[args.index("-o") + 1]


def our_function_symbols(build, keep=lambda relative: True):
    """Raw names of the functions our own objects define (the objects built so
    far: programs other than the firmware may not be), of the sources keep
    takes (by their path in the tree)."""
    nm = build.binutil("nm")
    symbols = set()
    for entry in build.our_compile_commands():
        obj = Path(entry["directory"]) / object_file(entry)
        if not keep(entry["relative"]) or not obj.is_file():
            continue
        for line in run([nm, "--defined-only", str(obj)]).splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TtWw":
                symbols.add(parts[2])
    return symbols


# ---------------------------------------------------------------------- checks

def check_build(args):
    env = dict(os.environ)
    for cmd in (["cmake", "--preset", "pico2"],
                ["cmake", "--build", "--preset", "pico2", "-j", "2", "--target", *BUILD_TARGETS]):
        print("+", " ".join(cmd), flush=True)
        result = subprocess.run(cmd, cwd=args.source_dir, env=env)
        if result.returncode != 0:
            raise CheckFailed(f"{' '.join(cmd)} failed with exit code {result.returncode}")


def parse_picotool_info(text):
    info, features, in_features = {}, [], False
    for line in text.splitlines():
        m = re.match(r"^ (\S[^:]*):\s*(.*)$", line)
        if m:
            key, value = m.group(1).strip(), m.group(2).strip()
            in_features = key == "features"
            if in_features:
                features.append(value)
            else:
                info.setdefault(key, value)
        elif in_features and line.startswith("  ") and line.strip():
            features.append(line.strip())
        else:
            in_features = False
    info["features"] = features
    return info


def check_image(args):
    build = Build(args.source_dir, args.pico2_build)
    require_file(build.elf, "ELF")
    require_file(build.uf2, "UF2 image")
    size = build.uf2.stat().st_size
    if size == 0 or size % 512:
        raise CheckFailed(f"{build.uf2} is {size} bytes, not a whole number of 512-byte UF2 blocks")
    if build.uf2.stat().st_mtime < build.elf.stat().st_mtime:
        raise CheckFailed(f"{build.uf2} is older than {build.elf}: the UF2 is not made on every build")

    picotool = build.picotool()
    expected = {"name": "larkspur", "pico_board": "pico2", "target chip": "RP2350",
                "image type": "ARM Secure"}
    problems = []
    for image in (build.uf2, build.elf):
        text = run([picotool, "info", "-a", str(image)])
        print(f"$ picotool info -a {image.name}\n{text}")
        info = parse_picotool_info(text)
        for key, want in expected.items():
            if info.get(key) != want:
                problems.append(f"{image.name}: {key} is {info.get(key)!r}, expected {want!r}")
        if "USB stdin / stdout" not in info["features"]:
            problems.append(f"{image.name}: no USB console (features {info['features']})")
        if "UART stdin / stdout" in info["features"]:
            problems.append(f"{image.name}: console also on the UART (features {info['features']})")
    if problems:
        raise CheckFailed("\n".join(problems))


FLASH_END = 0x10000000 + 4 * 1024 * 1024  # XIP_BASE + the pico2's 4 MiB
DRIVE = re.compile(r"embedded drive:\s+0x([0-9a-f]+)-0x([0-9a-f]+) \((\d+)K\): larkspur-stream checkpoints")
BINARY_END = re.compile(r"binary end:\s+0x([0-9a-f]+)")


def check_stream_flash(args):
    """The stream firmware's checkpoint region: declared in its binary info, at
    the end of the flash, and never reached by the image."""
    build = Build(args.source_dir, args.pico2_build)
    elf = build.dir / "stream" / "larkspur-stream.elf"
    uf2 = elf.with_suffix(".uf2")
    require_file(elf, "stream ELF")
    require_file(uf2, "stream UF2 image")
    text = run([build.picotool(), "info", "-a", str(uf2)])
    print(f"$ picotool info -a {uf2.name}\n{text}")
    drive, end = DRIVE.search(text), BINARY_END.search(text)
    if not drive:
        raise CheckFailed(f"{uf2.name}: its binary info declares no 'larkspur-stream checkpoints' region")
    if not end:
        raise CheckFailed(f"{uf2.name}: picotool shows no binary end")
    start, stop, binary_end = int(drive.group(1), 16), int(drive.group(2), 16), int(end.group(1), 16)
    if stop != FLASH_END:
        raise CheckFailed(f"the checkpoint region ends at 0x{stop:08x}, not at the flash's end 0x{FLASH_END:08x}")
    if start % 4096:
        raise CheckFailed(f"the checkpoint region starts at 0x{start:08x}, not on a 4096-byte sector")
    if binary_end > start:
        raise CheckFailed(f"the image ends at 0x{binary_end:08x}, inside the checkpoint region at 0x{start:08x}")
    print(f"checkpoint region 0x{start:08x}-0x{stop:08x}; the image ends at 0x{binary_end:08x}, "
          f"{(start - binary_end) // 1024} KiB before it")


FMAF_CALL = re.compile(r"\s(b|bl|blx|b\.w|b\.n|b[a-z]{2}(\.[wn])?)\s.*<[^>]*fmaf[^>]*>")


def require_fused_instructions(blocks, counted, where):
    """Every fused multiply-add in these disassembled functions is a vfma.f32:
    there is at least one, and no call to fmaf or its wrapper."""
    calls = [f"{name}: {line.strip()}" for name, lines in sorted(blocks.items())
             for line in lines if FMAF_CALL.search(line)]
    fused = sum("vfma.f32" in line for lines in blocks.values() for line in lines)
    print(f"{len(blocks)} {counted}; {fused} vfma.f32; {len(calls)} calls to fmaf")
    if calls:
        raise CheckFailed(f"calls to fmaf or its wrapper in {where}:\n" + "\n".join(calls))
    if fused == 0:
        raise CheckFailed(f"no vfma.f32 in {where}: the fused multiply-adds are not instructions")


def our_blocks(build, image, ours):
    """Our functions' instructions in one image, after checking that the
    image holds the functions it must."""
    elf = build.dir / image.path
    require_file(elf, f"{image.label} ELF")
    by_base = symbols_by_base_name(build.binutil("nm"), elf)
    required = set()
    for name in image.required:
        if not by_base.get(name, set()) & ours:
            raise CheckFailed(f"{name} is not among the functions of our objects in {elf}")
        required |= by_base[name] & ours
    blocks = function_blocks(build.binutil("objdump"), elf, ours)
    if required - blocks.keys():
        raise CheckFailed(f"could not disassemble {sorted(required - blocks.keys())} in {elf}")
    return blocks


def for_each_image(build, check):
    """Runs check(image) on every image; fails with every image's failure."""
    problems = []
    for image in IMAGES:
        print(f"-- {image.label} ({image.path})")
        try:
            check(image)
        except CheckFailed as failure:
            problems.append(f"{image.label}: {failure}")
    if problems:
        raise CheckFailed("\n".join(problems))


def check_fmaf(args):
    build = Build(args.source_dir, args.pico2_build)
    ours = our_function_symbols(build)
    for_each_image(build, lambda image: require_fused_instructions(
        our_blocks(build, image, ours), "of our functions disassembled", "our code"))


# The SDK's double and float routines are reached through the linker's --wrap:
# a call to __aeabi_dadd lands in __wrap___aeabi_dadd, one to expf in
# __wrap_expf. These are the wrapped names of its double and float libraries
# (pico_double, pico_float): the compiler's arithmetic, comparison and
# conversion helpers, and the C library's maths functions.
FLOAT_HELPER = re.compile(r"__aeabi_(?:d\w+|f\w+|c[df]\w+|[iu]i?2[df]|u?l2[df])")
MATHS_FUNCTION = re.compile(
    r"(?:sqrt|cbrt|hypot|exp|exp2|exp10|expm1|log|log2|log10|log1p|pow|powint|sin|cos|tan|sincos|"
    r"asin|acos|atan|atan2|sinh|cosh|tanh|asinh|acosh|atanh|trunc|floor|ceil|round|fmod|remainder|"
    r"remquo|drem|ldexp|copysign|fma|fdim|fmax|fmin|modf|frexp)f?")
SDK_FLOAT_WRAPPER = re.compile(rf"__wrap_(?:{FLOAT_HELPER.pattern}|{MATHS_FUNCTION.pattern})")
# The C library's transcendental functions: the images built with the
# library's own maths must not call them (lk_expf, lk_tanhf and lk_powf instead).
TRANSCENDENTAL = re.compile(
    r"(?:__wrap_)?(?:exp|exp2|exp10|expm1|log|log2|log10|log1p|pow|sin|cos|tan|sincos|asin|acos|atan|atan2|"
    r"sinh|cosh|tanh|asinh|acosh|atanh|erf|erfc|lgamma|tgamma)f?")
CALL = re.compile(r"\s(?:bl|blx|b|b\.w|b\.n|b[a-z]{2}(?:\.[wn])?)\s+[0-9a-f]+ <([^>+]+)>")


def calls_to(blocks, pattern):
    """(function, callee) of every direct call or branch in `blocks` to a
    function whose name matches `pattern`."""
    found = []
    for name, lines in sorted(blocks.items()):
        for line in lines:
            m = CALL.search(line)
            if m and pattern.fullmatch(re.sub(r"^__(.+)_veneer$", r"\1", m.group(1))):
                found.append((name, m.group(1)))
    return found


def float_call_problems(objdump, nm, elf, blocks, own_maths):
    """Why an image's double and float arithmetic is not the compiler's and
    the C library's (an empty list when it is), with the figures printed."""
    defined = [line.split()[-1] for line in run([nm, "--defined-only", str(elf)]).splitlines()]
    wrappers = sorted(n for n in defined if SDK_FLOAT_WRAPPER.fullmatch(n))
    everything = function_blocks(objdump, elf, {n for n in defined})
    from_anywhere = calls_to(everything, SDK_FLOAT_WRAPPER)
    from_ours = calls_to(blocks, SDK_FLOAT_WRAPPER)
    print(f"calls into the SDK's double and float routines: {len(from_ours)} from our code, "
          f"{len(from_anywhere)} in the whole image; {len(wrappers)} such routines in it")
    problems = []
    if from_ours:
        counted = {}
        for function, callee in from_ours:
            counted[function] = counted.get(function, 0) + 1
        problems.append(f"{len(from_ours)} calls into the SDK's double or float routines from our code: " +
                        ", ".join(f"{f} ({n})" for f, n in sorted(counted.items(), key=lambda kv: -kv[1])))
    if wrappers:
        problems.append(f"the SDK's double or float routines are linked in: {', '.join(wrappers)} "
                        f"(called {len(from_anywhere)} times in the image)")
    if own_maths:
        maths = calls_to(blocks, TRANSCENDENTAL)
        print(f"calls to the C library's transcendental functions from our code: {len(maths)}")
        if maths:
            problems.append("calls to the C library's transcendental functions in a firmware built with the "
                            "library's own maths: " + ", ".join(f"{f} -> {c}" for f, c in maths))
    return problems


def check_float_calls(args):
    build = Build(args.source_dir, args.pico2_build)
    ours = our_function_symbols(build)

    def check(image):
        problems = float_call_problems(build.binutil("objdump"), build.binutil("nm"), build.dir / image.path,
                                       our_blocks(build, image, ours), image.own_maths)
        if problems:
            raise CheckFailed("\n".join(problems))
    for_each_image(build, check)


FAST_MATH = ("-ffast-math", "-Ofast", "-funsafe-math-optimizations")


def fp_contract_problems(relative, args):
    """Why a compile command does not keep float arithmetic as written, if it doesn't."""
    contract = [a.split("=", 1)[1] for a in args if a.startswith("-ffp-contract=")]
    if not contract:
        return [f"{relative}: no -ffp-contract option"]
    problems = []
    if contract[-1] != "off":
        problems.append(f"{relative}: -ffp-contract={contract[-1]} (the last one given)")
    problems += [f"{relative}: {a}" for a in args if a in FAST_MATH]
    return problems


def check_fp_contract(args):
    build = Build(args.source_dir, args.pico2_build)
    entries = build.our_compile_commands()
    found = {e["relative"] for e in entries}
    missing = [s for s in REQUIRED_SOURCES if s not in found]
    if missing:
        raise CheckFailed(f"our sources {missing} are not in {build.dir}/compile_commands.json")
    problems = []
    for entry in entries:
        problems += fp_contract_problems(entry["relative"], compile_args(entry))

    # The options each object was really compiled with, as the compiler
    # recorded them in its debug information.
    require_file(build.elf, "ELF")
    dump = run([build.binutil("readelf"), "--debug-dump=info", "--dwarf-depth=1", str(build.elf)])
    producer, recorded = None, {}
    for line in dump.splitlines():
        m = re.search(r"DW_AT_producer\s*:.*?: (GNU .*)$", line) or \
            re.search(r"DW_AT_producer\s*:\s*(GNU .*)$", line)
        if m:
            producer = m.group(1)
            continue
        m = re.search(r"DW_AT_name\s*:.*?(/\S+)$", line)
        if m and producer is not None:
            recorded[m.group(1)] = producer
            producer = None
    in_firmware = set()
    for entry in entries:
        source = str(Path(entry["file"]).resolve())
        if source in recorded:
            in_firmware.add(entry["relative"])
            problems += [f"{p} (recorded in {build.elf.name})"
                         for p in fp_contract_problems(entry["relative"], recorded[source].split())]
    problems += [f"{s}: no compile unit in {build.elf.name}"
                 for s in REQUIRED_SOURCES if s not in in_firmware]
    print(f"{len(entries)} compile commands for our sources {sorted(found)}; "
          f"{len(in_firmware)} of them in {build.elf.name}")
    if problems:
        raise CheckFailed("\n".join(problems))


def alloc_ranges(objdump, elf):
    ranges = []
    lines = run([objdump, "-h", str(elf)]).splitlines()
    for header, flags in zip(lines, lines[1:]):
        m = re.match(r"^\s*\d+\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", header)
        if m and "ALLOC" in flags:
            size, vma, lma = (int(g, 16) for g in m.groups())
            ranges += [(vma, vma + size), (lma, lma + size)]
    return ranges


def alias_names(nm, elf):
    """Name -> the one name of its address that the comparison uses: objdump
    names a call by any symbol of its target (libgcc's __adddf3 is also
    __aeabi_dadd)."""
    at = {}
    for line in run([nm, "--defined-only", str(elf)]).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWw":
            at.setdefault(parts[0], []).append(parts[2])
    return {name: min(names) for names in at.values() for name in names}


def callee_name(name, aliases):
    """A call's target as the object code names it: through a long-branch
    veneer to the function, and through the SDK's wrappers of the C library's
    stdio and heap (--wrap=printf: the object calls printf) to the wrapped
    name. Wrappers of double and float routines stay as they are: they are
    another computation, not another route to the same one."""
    name = re.sub(r"^__(\w+)_veneer$", r"\1", name)
    if name.startswith("__wrap_") and not SDK_FLOAT_WRAPPER.fullmatch(name):
        name = name[len("__wrap_"):]
    return aliases.get(name, name)


def normalise(lines, ranges, aliases=None):
    """Instructions without what depends on where the code and data sit."""
    aliases = aliases or {}
    out = []
    for line in lines:
        text = re.sub(r"^\s*[0-9a-f]+:\s*", "", line)
        text = re.sub(r"\s*[;@].*$", "", text) if "<" not in text else text
        # Branch and call targets: the symbol, not its address; within a
        # function, the distance from its start.
        text = re.sub(r"\b[0-9a-f]+ <([^>+]+)(\+0x[0-9a-f]+)?>",
                      lambda m: f"<{callee_name(m.group(1), aliases)}{m.group(2) or ''}>", text)
        # A branch's encoding (16 or 32 bits) follows its distance.
        text = re.sub(r"^(b[a-z]{0,2})\.[nw]\s", r"\1 ", text)
        # Literal loads: the pool entry, not its distance from pc.
        text = re.sub(r"\[pc, #-?\d+\]", "[pc, #LIT]", text)
        text = re.sub(r"\s*@ \(?<([^>]+)>\)?", r"  @ <\1>", text)
        # Literal pool words that are addresses (of data, code or strings).
        m = re.match(r"^\.word\s+0x([0-9a-f]+)", text)
        if m and any(lo <= int(m.group(1), 16) < hi for lo, hi in ranges):
            text = ".word ADDRESS"
        out.append(re.sub(r"\s+", " ", text).strip())
    # Alignment padding: no-ops, and zeros after the function's last instruction.
    out = [line for line in out if line != "nop"]
    while out and re.fullmatch(r"\.(word|short) 0x0+", out[-1]):
        out.pop()
    return out


# Our code whose instructions the two boards share: the library and the
# firmwares (platform/ is each board's own).
SHARED_CODE = ("core/", "demo/", "stream/", "examples/")


# The firmwares' own adapters to the board's services, compiled against each
# board's headers: the stream firmware's flash device (the flash's address is
# a constant of the SDK, XIP_BASE, a function of the emulated board).
BOARD_ADAPTERS = ("stream/sdk_flash.cpp",)
# Functions of that code shaped by the board's services, so compiled
# differently by design (base names; image label -> names, "*" for every
# image): the SDK's gpio_set_dir is an inline coprocessor instruction on the
# RP2350, a call on the emulated board; the inference example's main sets its
# console up through the platform's header; the stream firmware's console loop
# (stream/main.cpp's main and handle) reaches its globals through a section
# anchor on the emulated board and through literal addresses on the pico2.
# The learner they call, in core/, is compared.
PLATFORM_SHAPED = {
    "*": re.compile(r"led_pin_init"),
    "stream": re.compile(r"main|handle"),
    "stream-infer": re.compile(r"main"),
}


def shared_function_symbols(build):
    """Raw names of the functions defined by our objects outside platform/
    and the firmwares' board adapters."""
    return our_function_symbols(
        build, lambda relative: relative.startswith(SHARED_CODE) and relative not in BOARD_ADAPTERS)


def check_same_code(args):
    pico2 = Build(args.source_dir, args.pico2_build)
    mps2 = Build(args.source_dir, args.mps2_build)
    missing = [str(mps2.dir / image.path) for image in IMAGES if not (mps2.dir / image.path).is_file()]
    if missing:
        skip(f"{', '.join(missing)} not built (cmake --preset mps2 && cmake --build --preset mps2)")
    shared = {label: shared_function_symbols(build) for label, build in (("mps2", mps2), ("pico2", pico2))}

    def check(image):
        listings = {}
        for label, build in (("mps2", mps2), ("pico2", pico2)):
            elf = build.dir / image.path
            require_file(elf, f"{label} ELF")
            tool = build.binutil("objdump")
            base_of = {raw: base for base, raws in symbols_by_base_name(build.binutil("nm"), elf).items()
                       for raw in raws}
            shaped = [PLATFORM_SHAPED[key] for key in ("*", image.label) if key in PLATFORM_SHAPED]
            compared = {raw for raw in shared[label]
                        if not any(p.fullmatch(base_of.get(raw, raw)) for p in shaped)}
            blocks = function_blocks(tool, elf, compared)
            ranges = alloc_ranges(tool, elf)
            aliases = alias_names(build.binutil("nm"), elf)
            listings[label] = {raw: normalise(lines, ranges, aliases) for raw, lines in blocks.items()}
        both = sorted(listings["mps2"].keys() & listings["pico2"].keys())
        compared_names = {base_of.get(raw, raw) for raw in both}
        for name in image.required:
            if not any(p.fullmatch(name) for p in shaped) and name not in compared_names:
                raise CheckFailed(f"{name} is not in both boards' images")
        one_only = sorted(listings["mps2"].keys() ^ listings["pico2"].keys())
        instructions = sum(len(listings["pico2"][raw]) for raw in both)
        print(f"{len(both)} functions of ours in both boards' images ({instructions} instructions on "
              f"the pico2), {len(one_only)} in one only{': ' + ', '.join(one_only) if one_only else ''}")
        differences = []
        for raw in both:
            a, b = listings["mps2"][raw], listings["pico2"][raw]
            if a != b:
                differences += list(difflib.unified_diff(a, b, f"mps2 {raw}", f"pico2 {raw}", lineterm="", n=2))
        if one_only:
            differences.append(f"functions in one board's image only: {', '.join(one_only)}")
        if differences:
            note = ""
            if (pico2.cache("LARKSPUR_PICO_FLOAT") or "compiler") != "compiler":
                note = ("\n(the pico2 build uses the SDK's float library, LARKSPUR_PICO_FLOAT="
                        f"{pico2.cache('LARKSPUR_PICO_FLOAT')}: its maths calls go to the SDK's wrappers)")
            raise CheckFailed("the boards compile our code differently:\n" + "\n".join(differences) + note)
    for_each_image(pico2, check)


# The interrupt handlers this firmware installs, all at the SDK's default
# priority (so one runs at a time): the USB interrupt's shared-handler chain
# (TinyUSB's device driver, the USB console's), the USB console's low-priority
# worker (which runs TinyUSB's task) and the alarm pool's timer (sleep_ms, the
# console's one-shot timer).
INTERRUPT_HANDLERS = "irq_handler_chain_first_slot,low_priority_worker_irq,alarm_pool_irq_handler"


STACK_GUARD = "runtime_init_per_core_install_stack_guard"


def stack_bounds(nm, elf):
    symbols = {}
    for line in run([nm, str(elf)]).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in ("__StackTop", "__StackBottom"):
            symbols[parts[2]] = int(parts[0], 16)
    return symbols.get("__StackBottom", 0), symbols.get("__StackTop", 0)


def stack_guard_problems(objdump, nm, elf):
    """Why the image's main stack is not guarded: the SDK's stack guard sets
    the stack limit register (MSPLIM) to __StackBottom at start-up, so an
    overflow faults instead of writing below the stack."""
    bottom, _ = stack_bounds(nm, elf)
    out = run([objdump, "-d", "--no-show-raw-insn", str(elf)])
    guard = re.search(rf"^[0-9a-f]+ <{STACK_GUARD}>:\n((?:.+\n)+)", out, re.M)
    if not guard or not re.search(r"\smsr\s+MSPLIM,", guard.group(1), re.I):
        return [f"{elf.name}: no stack guard ({STACK_GUARD} setting MSPLIM): build with PICO_USE_STACK_GUARDS=1"]
    calls = re.findall(rf"\sbl\s+[0-9a-f]+ <(?:__)?{STACK_GUARD}(?:_veneer)?>", out)
    # The caller hands it &__StackBottom from its literal pool.
    if not calls or not re.search(rf"\.word\s+0x{bottom:08x}\b", out):
        return [f"{elf.name}: {STACK_GUARD} is not called with __StackBottom (0x{bottom:08x})"]
    print(f"{elf.name}: stack guard at __StackBottom 0x{bottom:08x}")
    return []


def check_stack(args):
    build = Build(args.source_dir, args.pico2_build)
    main_stack, reserve = build.cache("LARKSPUR_MAIN_STACK_SIZE"), build.cache("LARKSPUR_IRQ_STACK_RESERVE")
    spare = build.cache("LARKSPUR_STACK_SPARE") or "25"
    if not main_stack or not reserve:
        raise CheckFailed(f"{build.dir}/CMakeCache.txt has no LARKSPUR_MAIN_STACK_SIZE or LARKSPUR_IRQ_STACK_RESERVE")
    objdump, nm = build.binutil("objdump"), build.binutil("nm")

    def check(image):
        elf = build.dir / image.path
        require_file(elf, "ELF")
        bottom, top = stack_bounds(nm, elf)
        print(f"main stack in the image: {top - bottom} B (__StackBottom to __StackTop)")
        problems = stack_guard_problems(objdump, nm, elf)
        if top - bottom != int(main_stack):
            problems.append(f"the image's main stack is {top - bottom} B, the build asks for {main_stack} B")
        result = subprocess.run(
            ["/usr/bin/python3", str(Path(args.source_dir) / "tools" / "stack_usage.py"), str(elf),
             "--objdump", objdump, "--irq", INTERRUPT_HANDLERS,
             "--budget", main_stack, "--reserve", reserve, "--spare", spare,
             "--priority-setter", "irq_set_priority", "--startup", "runtime_init_per_core_irq_priorities"],
            capture_output=True, text=True)
        print(result.stdout + result.stderr)
        if result.returncode != 0:
            problems.append(f"the stack's worst case does not fit with {spare}% to spare (above)")
        if problems:
            raise CheckFailed("\n".join(problems))
    for_each_image(build, check)


EXAMPLE_ELF = "gru_pico.elf"
EXAMPLE_UF2 = "gru_pico.uf2"
EXAMPLE_LIBRARY = Path("larkspur_ai") / "liblarkspur_ai.a"


def build_example(args, name: str) -> Path:
    """examples/NAME built from scratch in --example-build, as its comments tell
    a user (the SDK and picotool from the environment); the build folder."""
    if not args.example_build:
        raise CheckFailed("--example-build is needed: the folder to build the example in")
    source = Path(args.source_dir).resolve() / "examples" / name
    build = Path(args.example_build).resolve()
    shutil.rmtree(build, ignore_errors=True)
    for cmd in (["cmake", "-S", str(source), "-B", str(build)],
                ["cmake", "--build", str(build), "-j", "2"]):
        print("+", " ".join(cmd), flush=True)
        result = subprocess.run(cmd)
        if result.returncode != 0:
            raise CheckFailed(f"{' '.join(cmd)} failed with exit code {result.returncode}")
    return build


def example_stack_problems(args, objdump, nm, elf) -> list[str]:
    """One stack for an example and its USB interrupts (it keeps no part for
    them): both worst cases together, with a quarter of it to spare."""
    bottom, top = stack_bounds(nm, elf)
    result = subprocess.run(
        ["/usr/bin/python3", str(Path(args.source_dir) / "tools" / "stack_usage.py"), str(elf),
         "--objdump", objdump, "--irq", INTERRUPT_HANDLERS, "--budget", str(top - bottom), "--spare", "25",
         "--priority-setter", "irq_set_priority", "--startup", "runtime_init_per_core_irq_priorities"],
        capture_output=True, text=True)
    print(result.stdout + result.stderr)
    if result.returncode != 0:
        return [f"{elf.name}: the stack does not hold its worst case with 25% to spare (above)"]
    return []


def check_example(args):
    build = build_example(args, "pico_sdk")

    elf, uf2, library = build / EXAMPLE_ELF, build / EXAMPLE_UF2, build / EXAMPLE_LIBRARY
    for path, what in ((elf, "ELF"), (uf2, "UF2 image"), (library, "library archive")):
        require_file(path, what)
    if uf2.stat().st_size == 0 or uf2.stat().st_size % 512:
        raise CheckFailed(f"{uf2} is {uf2.stat().st_size} bytes, not whole 512-byte UF2 blocks")

    tools = Build(args.source_dir, build)
    objdump, nm = tools.binutil("objdump"), tools.binutil("nm")
    library_symbols = run([nm, "--defined-only", str(library)]).splitlines()
    functions = {p[2] for p in (line.split() for line in library_symbols)
                 if len(p) == 3 and p[1] in "Tt"}
    fixed = sorted({m.group(0) for line in run([nm, "-C", str(library)]).splitlines()
                    for m in [re.search(r"FixedDims<[^>]*>", line)] if m})
    print(f"library: {len(functions)} functions; fixed-size paths: {fixed or 'none'}")
    if not fixed:
        raise CheckFailed("the library has no fixed-size path: the example's shapes header was not used")

    blocks = function_blocks(objdump, elf, functions)
    missing = [name for name in COMPARED_FUNCTIONS if name not in blocks]
    if missing:
        raise CheckFailed(f"{missing} are not in {elf}")
    require_fused_instructions(blocks, f"of the library's functions in {elf.name}", "the library")
    main = function_blocks(objdump, elf, {"main"})
    problems = float_call_problems(objdump, nm, elf, {**blocks, **main}, own_maths=False)
    problems += stack_guard_problems(objdump, nm, elf)

    problems += example_stack_problems(args, objdump, nm, elf)
    if problems:
        raise CheckFailed("\n".join(problems))


TEMPERATURE_ELF = "pico_temperature.elf"
TEMPERATURE_UF2 = "pico_temperature.uf2"
TEMPERATURE_LIBRARY = Path("larkspur_stream") / "liblarkspur_stream.a"


def check_temperature_example(args):
    """examples/pico_temperature, built from scratch as its comments say: the
    learner's library with every fused multiply-add a vfma.f32, no call to the
    SDK's float or double wrappers nor to the C library's transcendental
    functions (the library's own maths), the stack guard on, and the stack's
    worst case (the learner's calls, then the USB interrupts) with a quarter
    to spare."""
    build = build_example(args, "pico_temperature")
    elf, uf2, library = build / TEMPERATURE_ELF, build / TEMPERATURE_UF2, build / TEMPERATURE_LIBRARY
    for path, what in ((elf, "ELF"), (uf2, "UF2 image"), (library, "library archive")):
        require_file(path, what)
    tools = Build(args.source_dir, build)
    objdump, nm = tools.binutil("objdump"), tools.binutil("nm")
    ai_library = build / "larkspur_stream" / "liblarkspur_ai_own.a"
    functions = set()
    for archive in (library, ai_library):
        require_file(archive, "library archive")
        functions |= {p[2] for p in (line.split() for line in run([nm, "--defined-only", str(archive)]).splitlines())
                      if len(p) == 3 and p[1] in "Tt"}
    blocks = function_blocks(objdump, elf, functions)
    require_fused_instructions(blocks, f"of the learner's functions in {elf.name}", "the learner")
    main = function_blocks(objdump, elf, {"main"})
    problems = float_call_problems(objdump, nm, elf, {**blocks, **main}, own_maths=True)
    problems += stack_guard_problems(objdump, nm, elf)
    problems += example_stack_problems(args, objdump, nm, elf)
    if problems:
        raise CheckFailed("\n".join(problems))


CHECKS = {
    "temperature-example": check_temperature_example,
    "float-calls": check_float_calls,
    "stream-flash": check_stream_flash,
    "build": check_build,
    "image": check_image,
    "fmaf": check_fmaf,
    "fp-contract": check_fp_contract,
    "same-code": check_same_code,
    "stack": check_stack,
    "example": check_example,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--pico2-build", required=True)
    parser.add_argument("--mps2-build")
    parser.add_argument("--example-build", help="build folder for examples/pico_sdk (emptied first)")
    args = parser.parse_args()

    reason = sdk_missing_reason()
    if reason:
        skip(reason)
    try:
        CHECKS[args.check](args)
    except CheckFailed as failure:
        print(f"FAILED: {failure}")
        return 1
    except subprocess.CalledProcessError as error:
        print(f"FAILED: {' '.join(map(str, error.cmd))} exited with {error.returncode}\n"
              f"{error.stdout}{error.stderr}")
        return 1
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
