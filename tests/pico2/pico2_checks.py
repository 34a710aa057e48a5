#!/usr/bin/env python3
"""Checks of the pico2 build (the real board, built with the user's Pico SDK).

    pico2_checks.py build         configure and build the pico2 preset
    pico2_checks.py image         the UF2 image and what its binary info says
    pico2_checks.py fmaf          no call to fmaf in our code: every fused
                                  multiply-add is a vfma.f32
    pico2_checks.py fp-contract   our sources compiled with -ffp-contract=off
    pico2_checks.py same-code     gru_forward, gru_backward and adam_update (and
                                  the demo's numeric functions) are the same
                                  instructions as on the emulated board
    pico2_checks.py stream-flash  the stream firmware's checkpoint region: in its
                                  binary info, at the end of the flash, past
                                  the image
    pico2_checks.py stack         the main stack is the size the build asks for,
                                  and its worst case from the code fits: the
                                  firmware's deepest path from main and, on top,
                                  the USB console's interrupt handlers
                                  (tools/stack_usage.py)
    pico2_checks.py example       build examples/pico_sdk from scratch as a
                                  user would: its UF2 image, its named shape on
                                  the library's fast path, and every fused
                                  multiply-add of the library a vfma.f32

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
# The rest of the numeric path, compared too while the code defines them (the
# functions that print or allocate call the SDK's stdio and heap wrappers on
# the pico2, so they differ by design).
ALSO_COMPARED = ("gru_xavier_init", "gru_rand", "make_series", "train_epoch")
REQUIRED_SOURCES = ("core/ai/gru_nn.cpp", "core/ai/adam_optim.cpp", "demo/main.cpp")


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
        base = re.sub(r"\(.*$", "", d_parts[2]).split("::")[-1]
        names.setdefault(base, set()).add(r_parts[2])
    return names


def compile_args(entry):
    return entry.get("arguments") or shlex.split(entry["command"])


def object_file(entry):
    if "output" in entry:
        return entry["output"]
    args = compile_args(entry)
    return args[args.index("-o") + 1]


def our_function_symbols(build):
    """Raw names of the functions our own objects define (the objects built so
    far: programs other than the firmware may not be)."""
    nm = build.binutil("nm")
    symbols = set()
    for entry in build.our_compile_commands():
        obj = Path(entry["directory"]) / object_file(entry)
        if not obj.is_file():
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
                ["cmake", "--build", "--preset", "pico2", "-j", "2", "--target", "larkspur", "larkspur-stream"]):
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


def check_fmaf(args):
    build = Build(args.source_dir, args.pico2_build)
    require_file(build.elf, "ELF")
    ours = our_function_symbols(build)
    by_base = symbols_by_base_name(build.binutil("nm"), build.elf)
    required = set()
    for name in REQUIRED_FUNCTIONS:
        if not by_base.get(name, set()) & ours:
            raise CheckFailed(f"{name} is not among the functions of our objects in {build.elf}")
        required |= by_base[name] & ours

    blocks = function_blocks(build.binutil("objdump"), build.elf, ours)
    if required - blocks.keys():
        raise CheckFailed(f"could not disassemble {sorted(required - blocks.keys())}")
    require_fused_instructions(blocks, "of our functions disassembled", "our code")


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


def normalise(lines, ranges):
    """Instructions without what depends on where the code and data sit."""
    out = []
    for line in lines:
        text = re.sub(r"^\s*[0-9a-f]+:\s*", "", line)
        text = re.sub(r"\s*[;@].*$", "", text) if "<" not in text else text
        # Branch and call targets: the symbol, not its address; calls through a
        # long-branch veneer are calls to the function.
        text = re.sub(r"\b[0-9a-f]+ <([^>]+)>", r"<\1>", text)
        text = re.sub(r"<__(\w+)_veneer>", r"<\1>", text)
        # Literal loads: the pool entry, not its distance from pc.
        text = re.sub(r"\[pc, #-?\d+\]", "[pc, #LIT]", text)
        text = re.sub(r"\s*@ \(?<([^>]+)>\)?", r"  @ <\1>", text)
        # Literal pool words that are addresses (of data, code or strings).
        m = re.match(r"^\.word\s+0x([0-9a-f]+)", text)
        if m and any(lo <= int(m.group(1), 16) < hi for lo, hi in ranges):
            text = ".word ADDRESS"
        out.append(re.sub(r"\s+", " ", text).strip())
    return out


def check_same_code(args):
    pico2 = Build(args.source_dir, args.pico2_build)
    mps2 = Build(args.source_dir, args.mps2_build)
    if not mps2.elf.is_file():
        skip(f"{mps2.elf} is not built (cmake --preset mps2 && cmake --build --preset mps2)")
    require_file(pico2.elf, "ELF")
    listings = {}
    for label, build in (("mps2", mps2), ("pico2", pico2)):
        tool = build.binutil("objdump")
        by_base = symbols_by_base_name(build.binutil("nm"), build.elf)
        wanted = {}
        for name in COMPARED_FUNCTIONS + ALSO_COMPARED:
            raw = by_base.get(name, set())
            if name in ALSO_COMPARED and not raw:
                continue
            if len(raw) != 1:
                raise CheckFailed(f"{label}: {name} is defined {len(raw)} times in {build.elf}")
            wanted[next(iter(raw))] = name
        blocks = function_blocks(tool, build.elf, wanted.keys())
        ranges = alloc_ranges(tool, build.elf)
        listings[label] = {wanted[raw]: normalise(lines, ranges) for raw, lines in blocks.items()}

    differences = []
    optional = [n for n in ALSO_COMPARED if n in listings["mps2"] and n in listings["pico2"]]
    for name in COMPARED_FUNCTIONS + tuple(optional):
        a, b = listings["mps2"].get(name), listings["pico2"].get(name)
        if not a or not b:
            raise CheckFailed(f"{name} could not be disassembled")
        print(f"{name}: {len(a)} instructions on mps2, {len(b)} on pico2")
        if a != b:
            differences += list(difflib.unified_diff(a, b, f"mps2 {name}", f"pico2 {name}",
                                                     lineterm="", n=2))
    if differences:
        note = ""
        if (pico2.cache("LARKSPUR_PICO_FLOAT") or "compiler") != "compiler":
            note = ("\n(the pico2 build uses the SDK's float library, LARKSPUR_PICO_FLOAT="
                    f"{pico2.cache('LARKSPUR_PICO_FLOAT')}: its maths calls go to the SDK's wrappers)")
        raise CheckFailed("the boards compile our code differently:\n" + "\n".join(differences) + note)


# The interrupt handlers this firmware installs, all at the SDK's default
# priority (so one runs at a time): the USB interrupt's shared-handler chain
# (TinyUSB's device driver, the USB console's), the USB console's low-priority
# worker (which runs TinyUSB's task) and the alarm pool's timer (sleep_ms, the
# console's one-shot timer).
INTERRUPT_HANDLERS = "irq_handler_chain_first_slot,low_priority_worker_irq,alarm_pool_irq_handler"


def check_stack(args):
    build = Build(args.source_dir, args.pico2_build)
    require_file(build.elf, "ELF")
    main_stack, reserve = build.cache("LARKSPUR_MAIN_STACK_SIZE"), build.cache("LARKSPUR_IRQ_STACK_RESERVE")
    if not main_stack or not reserve:
        raise CheckFailed(f"{build.dir}/CMakeCache.txt has no LARKSPUR_MAIN_STACK_SIZE or LARKSPUR_IRQ_STACK_RESERVE")
    symbols = {}
    for line in run([build.binutil("nm"), str(build.elf)]).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in ("__StackTop", "__StackBottom"):
            symbols[parts[2]] = int(parts[0], 16)
    size = symbols.get("__StackTop", 0) - symbols.get("__StackBottom", 0)
    print(f"main stack in the image: {size} B (__StackBottom to __StackTop)")
    if size != int(main_stack):
        raise CheckFailed(f"the image's main stack is {size} B, the build asks for {main_stack} B")
    result = subprocess.run(
        ["/usr/bin/python3", str(Path(args.source_dir) / "tools" / "stack_usage.py"), str(build.elf),
         "--objdump", build.binutil("objdump"), "--irq", INTERRUPT_HANDLERS,
         "--budget", main_stack, "--reserve", reserve,
         "--priority-setter", "irq_set_priority", "--startup", "runtime_init_per_core_irq_priorities"],
        capture_output=True, text=True)
    print(result.stdout + result.stderr)
    if result.returncode != 0:
        raise CheckFailed("the stack's worst case does not fit (above)")


EXAMPLE_ELF = "gru_pico.elf"
EXAMPLE_UF2 = "gru_pico.uf2"
EXAMPLE_LIBRARY = Path("larkspur_ai") / "liblarkspur_ai.a"


def check_example(args):
    if not args.example_build:
        raise CheckFailed("--example-build is needed: the folder to build the example in")
    source = Path(args.source_dir).resolve() / "examples" / "pico_sdk"
    build = Path(args.example_build).resolve()
    shutil.rmtree(build, ignore_errors=True)
    # The SDK and picotool come from the environment, as the example's README says.
    for cmd in (["cmake", "-S", str(source), "-B", str(build)],
                ["cmake", "--build", str(build), "-j", "2"]):
        print("+", " ".join(cmd), flush=True)
        result = subprocess.run(cmd)
        if result.returncode != 0:
            raise CheckFailed(f"{' '.join(cmd)} failed with exit code {result.returncode}")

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


CHECKS = {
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
