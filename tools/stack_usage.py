#!/usr/bin/python3
"""Worst-case stack depth of a Cortex-M firmware image, from its code.

    stack_usage.py ELF [--entry main] [--irq A,B,...]... [--budget BYTES --reserve BYTES]
                       [--priority-setter NAME --startup NAME,...] [-v]

The call graph comes from the linked image (arm-none-eabi-objdump -d): every
direct call (bl) and every branch to another function (b, b.w: tail calls and
shared code) is an edge. Each function's frame is what the compiler recorded
for it (-fcallgraph-info=su: a .ci file beside each object file, found through
the image's link map) or, for code compiled without it (the C library, libgcc,
assembly), what its instructions take from the stack: every push, stmdb sp!,
vpush, sub sp and pre-decrementing store to sp, summed (one prologue per
function in compiled code; summing is never less than the deepest point).
Where both exist the larger one counts (a variadic function's saved argument
registers are not in the compiler's figure), and reading the code must never
find less than the compiler: that would put the C library's figures in doubt,
and fails the check (-v lists every difference).

The depth of a function is its frame plus the deepest of its callees, each
callee's frame on top of the caller's whole frame (a bound: a call may come
before the frame is complete, a tail call after it is gone). Recursion is an
error: its depth has no bound.

Indirect calls (blx rN, bx rN, ldr pc) have no target in the code: the table
INDIRECT_CALLS below names the functions each one can reach in this project's
firmware, with the reason. An indirect call in a reachable function that the
table does not cover is an error.

The boot ROM: the SDK reaches the chip's boot ROM (its flash routines, its
table lookup) and the boot stage 2 it copies to RAM through pointers read at
run time; their code is not in the image. BOOT_ROM_CALLS names the functions
that make such calls, and each call counts as BOOT_ROM_STACK bytes, a stated
bound rather than a figure read from code.

Interrupts: the handlers of one priority level never preempt each other, so a
level costs one exception frame plus its deepest handler; handlers of
different levels (--irq given more than once) may nest, and their costs add
up. The exception frame of a Cortex-M33 with its FPU in use is 26 words (8
core registers, s0-s15, FPSCR and a reserved word: lazy stacking reserves the
space whether or not it is written), plus 4 bytes when the stack pointer is
realigned to 8 bytes: 108 bytes.

Checks: the entry's depth plus --reserve fits --budget; with --irq, the
interrupts' need fits --reserve (without --reserve, the entry's depth and the
interrupts' need together fit --budget); with --spare P, each of the two leaves at
least P% of its room unused (the entry's room is --budget less --reserve); with --priority-setter, nothing but the
--startup functions calls it (so the handlers keep the priority level they were
given at start-up, and the single-level figure holds).
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

EXCEPTION_FRAME = 26 * 4 + 4

INIT_ARRAYS = ["<the image's .preinit_array and .init_array>"]

# TinyUSB's class drivers in the USB console: CDC and the SDK's reset interface.
def _tinyusb(*entries: str) -> list[str]:
    return [f"{driver}_{entry}" for driver in ("cdcd", "resetd") for entry in entries]


_STATE_SINKS = ["put", "put_nothing", "to_buffer", "print_bytes", "crc_bytes"]
_STATE_SOURCES = ["read_source", "from_memory"]
_FLASH_DEVICE = ["read", "erase", "program"]


# Indirect call sites: function (demangled name without its parameters) ->
# the functions it can call through a pointer in our firmwares. Targets absent
# from an image are skipped.
INDIRECT_CALLS = {
    # Our console: the sink is a test hook (console_set_sink), null in every
    # firmware; the call never happens there.
    "console_write": [],
    # newlib's stdio: a FILE's read/write/seek/close functions, which __sinit
    # sets for stdin, stdout and stderr (no other FILE is ever opened).
    "__sflush_r": ["__swrite", "__sseek"],
    "__sfvwrite_r": ["__swrite"],
    "__srefill_r": ["__sread"],
    "_fclose_r": ["__sclose"],
    # newlib's walk over the open FILEs: flushing them (fflush(NULL), the
    # refill of line-buffered files) and closing them at exit.
    "_fwalk": ["__sflush_r", "_fflush_r", "lflush", "__fp_lock", "__fp_unlock"],
    "_fwalk_reent": ["_fflush_r", "__sflush_r", "_fclose_r", "lflush", "__fp_lock", "__fp_unlock"],
    "_fwalk_sglue": ["_fflush_r", "__sflush_r", "_fclose_r", "lflush", "__fp_lock", "__fp_unlock"],
    # newlib's multibyte conversion: the C locale's (no other locale is set).
    "_wcrtomb_r": ["__ascii_wctomb"],
    "wcrtomb": ["__ascii_wctomb"],
    "_mbrtowc_r": ["__ascii_mbtowc"],
    # newlib's exit and signals: handlers registered by atexit and signal
    # (none of ours) and the stdio clean-up.
    "exit": ["_cleanup_r", "__call_exitprocs"],
    "__call_exitprocs": [],
    "_raise_r": [],
    "raise": [],
    "__sigtramp_r": [],
    "__sigtramp": [],
    # The Pico SDK's stdio: its drivers (USB only: pico_enable_stdio_usb).
    "stdio_out_chars_crlf": ["stdio_usb_out_chars"],
    "stdio_out_chars_no_crlf": ["stdio_usb_out_chars"],
    "stdio_put_string": ["stdio_out_chars_crlf", "stdio_out_chars_no_crlf", "stdio_usb_out_chars"],
    "stdio_flush": ["stdio_usb_out_flush"],
    "stdio_get_until": ["stdio_usb_in_chars"],
    "stdio_set_chars_available_callback": [],
    # The SDK's own puts and printf (the Pico SDK example's): the drivers'
    # output and flush, and the formatter's output functions, the console's
    # (through stdio_buffered_printer) or a buffer's. panic prints through the
    # formatter that printf linked in (lazy_vsnprintf).
    "stdio_puts": ["stdio_out_chars_crlf", "stdio_out_chars_no_crlf", "stdio_usb_out_chars", "stdio_usb_out_flush"],
    "stdio_vprintf": ["stdio_out_chars_crlf", "stdio_out_chars_no_crlf", "stdio_usb_out_chars",
                      "stdio_usb_out_flush"],
    "weak_raw_vprintf": ["_vsnprintf"],
    "_vsnprintf": ["_out_char", "_out_fct", "_out_null", "_out_buffer"],
    "_out_rev": ["_out_char", "_out_fct", "_out_null", "_out_buffer"],
    "_etoa": ["_out_char", "_out_fct", "_out_null", "_out_buffer"],
    "_ntoa_format": ["_out_char", "_out_fct", "_out_null", "_out_buffer"],
    "_out_fct": ["stdio_buffered_printer"],
    # The USB console's worker calls back when characters arrive, if a
    # callback was set (stdio_set_chars_available_callback): none is.
    "low_priority_worker_irq": [],
    # The SDK's alarm pool: the alarms of this firmware (sleep_ms and the USB
    # console's one-shot timer).
    "alarm_pool_irq_handler": ["sleep_until_callback", "timer_task"],
    # The SDK's shared interrupt handlers: the USB interrupt's two (TinyUSB's
    # device driver and the USB console's).
    "irq_handler_chain_first_slot": ["dcd_rp2040_irq", "usb_irq"],
    # TinyUSB: the class drivers' entry points, and the control transfers'
    # completion callbacks (a driver's, or the device's own test mode). No
    # driver has a start-of-frame handler, and nothing defers a function call
    # to the USB task (only other chips' ports do).
    "tud_init": _tinyusb("init"),
    "tud_rhport_init": _tinyusb("init"),
    "configuration_reset": _tinyusb("reset"),
    "usbd_reset": _tinyusb("reset"),
    "tud_task_ext": _tinyusb("reset", "open", "control_xfer_cb", "xfer_cb") + ["process_test_mode_cb"],
    "process_control_request": _tinyusb("control_xfer_cb") + ["process_test_mode_cb"],
    "invoke_class_control": _tinyusb("control_xfer_cb"),
    "process_set_config": _tinyusb("open"),
    "usbd_control_xfer_cb": _tinyusb("control_xfer_cb") + ["process_test_mode_cb"],
    "dcd_event_handler": [],
    # The flash service runs the stream firmware's checkpoint writes (an erase
    # or a program, through run_operation).
    "flash_safe_execute": ["run_operation"],
    # The stream's state goes out field by field through a sink: a checkpoint
    # slot's page writer, the export's buffer, the console's export lines, a
    # CRC (or nothing); it comes back through a source: a slot's reader or memory.
    "state_write": _STATE_SINKS,
    "state_header_write": _STATE_SINKS,
    "state_fields<Writer>": _STATE_SINKS,
    "header_fields<Writer>": _STATE_SINKS,
    "Writer::bytes": _STATE_SINKS,
    "Writer::f32s": _STATE_SINKS,
    "state_take": _STATE_SOURCES,
    "state_fields<Reader>": _STATE_SOURCES,
    "header_fields<Reader>": _STATE_SOURCES,
    "Reader::bytes": _STATE_SOURCES,
    "Reader::f32s": _STATE_SOURCES,
    # The stream's checkpoints reach the flash through the device the firmware
    # describes (stream/sdk_flash.cpp: the SDK's flash calls, or the stand-in's).
    "read_bytes": _FLASH_DEVICE,
    "read_source": _FLASH_DEVICE,
    "take_slot": _FLASH_DEVICE,
    "put": _FLASH_DEVICE,
    "checkpoint_save": _FLASH_DEVICE,
    "checkpoint_forget": _FLASH_DEVICE,
    # One call trains a sequence: the firmware's loss, the demo's or the
    # stream's (gru_train_sequence's only call through a pointer).
    "gru_train_sequence": ["step_loss", "change_loss"],
    # Start-up: the constructors and initialisers the image lists in its
    # .preinit_array and .init_array (read from the image).
    "runtime_init": INIT_ARRAYS,
    "runtime_run_initializers": INIT_ARRAYS,
    "runtime_run_initializers_from": INIT_ARRAYS,
    "__libc_init_array": INIT_ARRAYS,
    # The boot ROM's reboot (USB "reset to BOOTSEL" by a 1200 baud line
    # setting): the chip restarts, nothing comes back to this stack.
    "rom_reboot": [],
    # The SDK's console input (getchar_timeout_us): its drivers' in_chars,
    # the USB console's alone.
    "stdio_getchar_timeout_us": ["stdio_usb_in_chars"],
}

# Calls into code outside the image, through pointers found at run time: the
# boot ROM's functions (looked up in its table) and the boot stage 2 that the
# SDK copies from the ROM or the image into RAM to bring the flash back to
# execute-in-place. Their depth cannot be read here; BOOT_ROM_STACK is the
# allowance each such call is given: the RP2350 boot ROM's flash routines and
# its table lookup are short sequences of register writes to the flash
# interface, and the boot stage 2 a single routine that must run with almost
# no RAM, so 512 B is several times what they can plausibly take; it is a
# stated bound, not a measurement.
BOOT_ROM_STACK = 512
BOOT_ROM = "<the boot ROM>"
BOOT_ROM_CALLS = {
    # Looks up a ROM function by its two-letter code and jumps to the lookup.
    "rom_func_lookup": "the ROM's table lookup",
    # The flash routines: connect, leave execute-in-place, erase or program,
    # flush the cache, each a ROM function looked up first.
    "flash_range_erase": "the ROM's flash routines",
    "flash_range_program": "the ROM's flash routines",
    "flash_flush_cache": "the ROM's flash routines",
    "flash_exit_xip": "the ROM's flash routines",
    "flash_start_xip": "the ROM's flash routines",
    "flash_do_cmd": "the ROM's flash routines",
    # The flash device information word, found through the ROM's data lookup.
    "flash_devinfo_ptr": "the ROM's data lookup",
    # The boot stage 2 copied into RAM (flash_init_boot2_copyout).
    "flash_enable_xip_via_boot2": "the boot stage 2, copied into RAM",
}

# Calls in the code that never happen in our firmwares: caller -> callees.
# newlib's printf engines format for an unbuffered FILE through __sbprintf (a
# 1 KiB buffer on the stack, and the engine once more inside it); on the boards
# stdout and stderr are line-buffered before anything is printed
# (platform/newlib; tests/target checks it) and no other FILE is opened.
NEVER_CALLED = {
    "_vfprintf_r": ["__sbprintf"],
    "_vfiprintf_r": ["__sbprintf"],
}

# Functions that print a message and stop, followed once on a path. An
# assertion's message has no float in it, so printing it cannot fail the
# assertion of the float conversion's allocator again; a panic whose own output
# panics again (the Pico SDK's USB driver panics on broken invariants) would
# repeat until any stack ran out: the analysis follows the first one.
ONCE_PER_PATH = {"panic", "__assert_func"}

# Such a message's printing may enter code that is already on the path (a
# panic inside the USB driver prints through the USB console), and the analysis
# follows it there again, except where a lock stops it: function -> the only
# callees it reaches when entered again. The Pico SDK's USB console holds its
# mutex (a plain one, stdio_usb_mutex) around every run of TinyUSB's task
# (tud_task_ext): in stdio_usb_out_chars, stdio_usb_out_flush and
# low_priority_worker_irq. Entered again from a panic under that mutex, the
# first two wait for it until their deadlock timeout and give up; the task is
# never run twice.
REENTERED_ONLY = {
    "tud_task_ext": None,  # not entered at all
    "stdio_usb_out_chars": ["mutex_try_enter_block_until"],
    "stdio_usb_out_flush": ["mutex_try_enter_block_until"],
    "low_priority_worker_irq": ["mutex_try_enter"],
}


@dataclass
class Function:
    address: int
    names: list[str]
    end: int
    instructions: list[tuple[int, str, str]] = field(default_factory=list)
    ci_frame: int | None = None
    ci_unbounded: bool = False  # the compiler's figure is a minimum, not a bound
    code_frame: int = 0
    code_dynamic: bool = False
    calls: set[int] = field(default_factory=set)
    jumps: set[int] = field(default_factory=set)  # the targets reached by a branch, not a call
    indirect: list[int] = field(default_factory=list)

    @property
    def name(self) -> str:
        return self.names[0]

    @property
    def frame(self) -> int:
        return max(self.code_frame, self.ci_frame or 0)


class StackError(Exception):
    pass


# ------------------------------------------------------------------ the code

REGISTER_LIST = re.compile(r"\{([^}]*)\}")


def list_bytes(registers: str) -> int:
    """Bytes a register list takes on the stack: 8 per d register, 4 per other."""
    total = 0
    for item in (part.strip() for part in registers.split(",") if part.strip()):
        first, _, last = item.partition("-")
        count = 1
        if last:
            count = int(re.sub(r"\D", "", last)) - int(re.sub(r"\D", "", first)) + 1
        total += count * (8 if first.startswith("d") else 4)
    return total


def stack_taken(mnemonic: str, operands: str) -> int | None:
    """Bytes an instruction takes from the stack, 0 for none, None when it
    moves the stack pointer by an amount known only at run time."""
    op = mnemonic.split(".")[0]
    if op in ("push", "vpush"):
        return list_bytes(REGISTER_LIST.search(operands).group(1))
    if op in ("stmdb", "stmfd", "vstmdb") and operands.startswith("sp!"):
        return list_bytes(REGISTER_LIST.search(operands).group(1))
    if op in ("sub", "subw", "subs") and re.match(r"sp,\s*(sp,\s*)?", operands):
        amount = re.match(r"sp,\s*(?:sp,\s*)?#(\d+)", operands)
        return int(amount.group(1)) if amount else None
    if op in ("add", "addw") and re.match(r"sp,\s*(sp,\s*)?#-", operands):
        return int(re.match(r"sp,\s*(?:sp,\s*)?#-(\d+)", operands).group(1))
    if op.startswith(("str", "vstr")):
        amount = re.search(r"\[sp,\s*#-(\d+)\]!", operands)
        return int(amount.group(1)) if amount else 0
    return 0


BRANCH = re.compile(r"^(bl|blx|b|b(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al))"
                    r"(?:\.[wn])?$")
TARGET = re.compile(r"^([0-9a-f]+)\s*<")


def is_indirect(mnemonic: str, operands: str) -> bool:
    op = mnemonic.split(".")[0]
    first = operands.split(",")[0].strip()
    if op == "blx" and re.fullmatch(r"r\d+|sl|fp|ip", first):
        return True
    if op == "bx" and first != "lr":
        return True
    if op == "mov" and first == "pc":
        return True
    if op == "ldr" and first == "pc":
        # Not a return (ldr pc, [sp], #4), nor a switch's table of addresses
        # (ldr pc, [rN, rM, lsl #2]: the compiler's jumps within the function).
        return not re.match(r"pc,\s*\[(sp\],\s*#\d+|\w+,\s*\w+,\s*lsl #2\])", operands)
    if op.startswith("ldm") and "pc" in REGISTER_LIST.search(operands).group(1):
        return not operands.startswith("sp!")
    return False


def analyse_code(function: Function, containing) -> None:
    """Frame from the instructions, and the calls out of the function."""
    frame, dynamic = 0, False
    for address, mnemonic, operands in function.instructions:
        if mnemonic.startswith("."):
            continue
        taken = stack_taken(mnemonic, operands)
        if taken is None:
            dynamic = True
        else:
            frame += taken
        branch = BRANCH.match(mnemonic)
        target = TARGET.match(operands) if branch else None
        if target:
            destination = int(target.group(1), 16)
            if not function.address <= destination < function.end:
                callee = containing(destination)
                if callee is None:
                    raise StackError(f"{function.name} branches to {destination:#x}, outside every function")
                function.calls.add(callee.address)
                if branch.group(1) not in ("bl", "blx"):
                    function.jumps.add(callee.address)
        elif is_indirect(mnemonic, operands):
            function.indirect.append(address)
    function.code_frame, function.code_dynamic = frame, dynamic


# ------------------------------------------------------------- the image

def run(*cmd: str) -> str:
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def binutil(objdump: str, tool: str) -> str:
    return re.sub(r"objdump$", tool, objdump)


def code_ranges(elf: Path, objdump: str) -> list[tuple[int, int]]:
    lines = run(objdump, "-h", str(elf)).splitlines()
    ranges = []
    for header, flags in zip(lines, lines[1:]):
        m = re.match(r"^\s*\d+\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)", header)
        if m and "CODE" in flags:
            size, start = int(m.group(1), 16), int(m.group(2), 16)
            ranges.append((start, start + size))
    return ranges


def function_symbols(elf: Path, objdump: str) -> list[tuple[int, int, str, str]]:
    """(address, size, binding, name) of the functions: FUNC symbols, and the
    global labels of assembly code that has none (the SDK's interrupt chain)."""
    code = code_ranges(elf, objdump)
    symbols = []
    for line in run(binutil(objdump, "readelf"), "-sW", str(elf)).splitlines():
        parts = line.split()
        if len(parts) != 8 or not parts[0][:-1].isdigit() or parts[6] in ("UND", "ABS"):
            continue
        address = int(parts[1], 16) & ~1
        label = parts[3] == "NOTYPE" and parts[4] == "GLOBAL" and any(lo <= address < hi for lo, hi in code)
        if parts[3] == "FUNC" or label:
            symbols.append((address, int(parts[2]), parts[4], parts[7]))
    return symbols


def short_name(demangled: str) -> str:
    """A function's name as a reader knows it: no return type, no parameters,
    no anonymous namespace (train_epoch, forward_step<FixedDims<1, 16, 1> >)."""
    name = demangled.replace("(anonymous namespace)::", "")
    depth = 0
    for i, c in enumerate(name):
        depth += {"<": 1, ">": -1}.get(c, 0)
        if c == "(" and depth == 0 and i > 0:
            name = name[:i]
            break
    depth, start = 0, 0
    for i, c in enumerate(name):
        depth += {"<": 1, ">": -1}.get(c, 0)
        if c == " " and depth == 0 and not name[:i].endswith("operator"):
            start = i + 1  # after a return type
    return name[start:]


def read_functions(elf: Path, objdump: str) -> dict[int, Function]:
    """Every function symbol of the image (aliases together), with its code."""
    symbols = function_symbols(elf, objdump)
    demangled = subprocess.run([binutil(objdump, "c++filt")], input="\n".join(s[3] for s in symbols),
                               capture_output=True, text=True, check=True).stdout.splitlines()
    starts = sorted({s[0] for s in symbols})
    functions: dict[int, Function] = {}
    for (address, size, bind, _), name in zip(symbols, demangled):
        base = short_name(name)
        function = functions.get(address)
        if function is None:
            later = [s for s in starts if s > address]
            end = address + size if size else (later[0] if later else address + 2)
            function = functions[address] = Function(address, [], end)
        function.end = max(function.end, address + size)
        # Global names first: the one a reader knows.
        if bind == "GLOBAL":
            function.names.insert(0, base)
        else:
            function.names.append(base)

    ordered = sorted(functions)
    index = 0
    disassembly = run(objdump, "-d", "--no-show-raw-insn", str(elf))
    for line in disassembly.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\t(\S+)\t?([^\t]*)", line)
        if not m:
            continue
        address = int(m.group(1), 16)
        while index < len(ordered) and functions[ordered[index]].end <= address:
            index += 1
        if index < len(ordered) and functions[ordered[index]].address <= address:
            functions[ordered[index]].instructions.append((address, m.group(2), m.group(3).strip()))
    return functions


def link_map(elf: Path) -> Path | None:
    for candidate in (elf.with_suffix(".map"), Path(str(elf) + ".map")):
        if candidate.is_file():
            return candidate
    return None


def input_sections(map_file: Path) -> list[tuple[int, int, str]]:
    """(start, size, object) of every input section placed in the image."""
    text = map_file.read_text()
    text = text[text.find("Linker script and memory map"):]
    sections = []
    for m in re.finditer(r"^ \.\S+(?:\s+|\n\s+)0x([0-9a-f]+)\s+0x([0-9a-f]+) (\S.*)$", text, re.M):
        start, size = int(m.group(1), 16), int(m.group(2), 16)
        if size:
            sections.append((start, size, m.group(3).strip()))
    return sections


def ci_file(link_dir: Path, obj: str) -> Path | None:
    """The .ci file GCC wrote beside an object of the link (None for the C library's)."""
    member = re.match(r"^(.*)\((.*)\)$", obj)
    if member:
        archive = (link_dir / member.group(1)).resolve()
        name = re.sub(r"^lib|\.a$", "", archive.name)
        objects = archive.parent / "CMakeFiles" / f"{name}.dir"
        stem = re.sub(r"\.(obj|o)$", "", member.group(2))
        found = sorted(objects.rglob(stem + ".ci")) if objects.is_dir() else []
        return found[0] if len(found) == 1 else None
    path = (link_dir / obj).resolve()
    candidate = path.with_name(re.sub(r"\.(obj|o)$", "", path.name) + ".ci")
    return candidate if candidate.is_file() else None


def ci_frames(ci: Path) -> dict[str, tuple[int, bool]]:
    """Symbol -> (frame bytes, whether they are no bound: "dynamic" without
    "bounded", a run-time size such as alloca's)."""
    frames = {}
    for m in re.finditer(r'node: \{ title: "([^"]+)" label: "[^"]*\\n(\d+) bytes \(([^)]*)\)"',
                         ci.read_text()):
        # Titles are symbol names; a C file's static function is "path:name".
        frames[m.group(1).split(":")[-1]] = (int(m.group(2)), m.group(3) == "dynamic")
    return frames


def raw_names(elf: Path, objdump: str) -> dict[int, list[str]]:
    names: dict[int, list[str]] = {}
    for address, _, _, name in function_symbols(elf, objdump):
        names.setdefault(address, []).append(name)
    return names


def attach_compiler_frames(elf: Path, objdump: str, functions: dict[int, Function]) -> int:
    """Frames from the .ci files of the objects that hold each function."""
    map_file = link_map(elf)
    if map_file is None:
        raise StackError(f"no link map beside {elf} ({elf.with_suffix('.map').name} or {elf.name}.map)")
    raw = raw_names(elf, objdump)
    cache: dict[str, dict] = {}
    found = 0
    for start, size, obj in input_sections(map_file):
        if obj not in cache:
            ci = ci_file(elf.parent, obj)
            cache[obj] = ci_frames(ci) if ci else {}
        frames = cache[obj]
        if not frames:
            continue
        for address in functions:
            if start <= address < start + size:
                for name in raw.get(address, []):
                    if name in frames:
                        functions[address].ci_frame, functions[address].ci_unbounded = frames[name]
                        found += 1
                        break
    return found


# ------------------------------------------------------------- the graph

class Graph:
    def __init__(self, functions: dict[int, Function]):
        self.functions = functions
        self.ordered = sorted(functions)
        self.by_name: dict[str, Function] = {}
        self.same_name: dict[str, int] = {}
        for function in functions.values():
            for name in function.names:
                self.by_name.setdefault(name, function)
                self.same_name[name] = self.same_name.get(name, 0) + 1
        for function in functions.values():
            analyse_code(function, self.containing)
        for function in functions.values():
            veneer = re.fullmatch(r"__(.+)_veneer", function.name)
            if veneer and veneer.group(1) in self.by_name:
                function.calls.add(self.by_name[veneer.group(1)].address)
                function.indirect.clear()
        self.depths: dict[tuple, tuple[int, list[int]]] = {}
        self.initialisers: list[Function] = []
        # The boot ROM, as one function of the stated frame outside the image.
        self.boot_rom = Function(-1, [BOOT_ROM], -1)
        self.boot_rom.code_frame = BOOT_ROM_STACK
        self.functions[self.boot_rom.address] = self.boot_rom
        self.by_name[BOOT_ROM] = self.boot_rom

    def containing(self, address: int) -> Function | None:
        lo, hi = 0, len(self.ordered)
        while lo < hi:
            mid = (lo + hi) // 2
            if self.ordered[mid] <= address:
                lo = mid + 1
            else:
                hi = mid
        if lo == 0:
            return None
        function = self.functions[self.ordered[lo - 1]]
        return function if address < function.end else None

    def function(self, name: str) -> Function:
        if name not in self.by_name:
            raise StackError(f"{name} is not a function of the image")
        return self.by_name[name]

    def indirect_targets(self, function: Function) -> list[str] | None:
        # GCC's clones (name.constprop.0, name.part.1, ...) call what their original calls.
        names = [re.sub(r"(\.(constprop|isra|part|cold)\.\d+)+$", "", n) for n in function.names]
        if any(n in BOOT_ROM_CALLS for n in names):
            return [BOOT_ROM]
        return next((INDIRECT_CALLS[n] for n in names if n in INDIRECT_CALLS), None)

    def callees(self, function: Function) -> list[Function]:
        never = {n for name in function.names for n in NEVER_CALLED.get(name, [])}
        out = [self.functions[a] for a in sorted(function.calls)
               if a != function.address and not never & set(self.functions[a].names)]
        if function.indirect:
            names = self.indirect_targets(function)
            if names is None:
                raise StackError(f"{function.name} calls through a pointer and INDIRECT_CALLS does not "
                                 f"say what it can reach")
            ambiguous = [n for n in names if self.same_name.get(n, 0) > 1]
            if ambiguous:
                raise StackError(f"{function.name} calls through a pointer {', '.join(ambiguous)}, a name that "
                                 f"more than one function of the image has: INDIRECT_CALLS cannot say which")
            out += [self.by_name[n] for n in names if n in self.by_name]
            if names is INIT_ARRAYS:
                out += self.initialisers
        return out

    def check_indirect_calls(self, root: Function) -> None:
        """Every reachable indirect call is in the table; else the error lists
        each one with a call path that reaches it."""
        parent: dict[int, int | None] = {root.address: None}
        todo, missing = [root], []
        while todo:
            f = todo.pop()
            if f.indirect and self.indirect_targets(f) is None:
                missing.append(f)
                continue
            for callee in self.callees(f):
                if callee.address not in parent:
                    parent[callee.address] = f.address
                    todo.append(callee)
        if missing:
            lines = []
            for f in missing:
                chain, at = [], f.address
                while at is not None:
                    chain.append(self.functions[at].name)
                    at = parent[at]
                lines.append("  " + " <- ".join(chain))
            raise StackError("calls through a pointer that INDIRECT_CALLS does not cover:\n" + "\n".join(lines))

    def once(self, function: Function) -> bool:
        return bool(ONCE_PER_PATH & set(function.names))

    def depth(self, function: Function, path: tuple[int, ...] = ()) -> tuple[int, list[int]] | None:
        """Deepest stack below and including `function`, and the path to it
        (None for a second ONCE_PER_PATH function on the path, and for a
        branch back into code on it). A function already on the path is
        followed again when an ONCE_PER_PATH function came between: a panic
        inside the USB driver prints through the same driver."""
        if function.address in path:
            last = len(path) - 1 - path[::-1].index(function.address)
            since = path[last:]
            if self.once(function):
                return None  # a stop within a stop
            if not any(self.once(self.functions[a]) for a in since):
                if function.address in self.functions[path[-1]].jumps:
                    return None  # a branch back into code on the path
                cycle = [self.functions[a].name for a in since]
                raise StackError("recursion, no bound on its depth: " + " -> ".join(cycle + [function.name]))
            locked = next((REENTERED_ONLY[n] for n in function.names if n in REENTERED_ONLY), False)
            if locked is None:
                return None
            if locked is not False:
                return self.reentered(function, locked, path)
        # The deepest path below depends on the path above only through these:
        # the stops on it, and the code a lock keeps from running twice.
        key = (function.address, frozenset(a for a in path if self.once(self.functions[a])
                                           or REENTERED_ONLY.keys() & set(self.functions[a].names)))
        if key in self.depths:
            return self.depths[key]
        if function.ci_unbounded or (function.code_dynamic and function.ci_frame is None):
            raise StackError(f"{function.name} moves the stack pointer by a run-time amount")
        best, best_path = 0, []
        for callee in self.callees(function):
            below = self.depth(callee, path + (function.address,))
            if below and below[0] > best:
                best, best_path = below
        result = (function.frame + best, [function.address] + best_path)
        self.depths[key] = result
        return result

    def reentered(self, function: Function, only: list[str], path: tuple[int, ...]) -> tuple[int, list[int]]:
        """Depth of a function entered again under a lock: its frame and the
        named callees (directly or through their long-branch veneers)."""
        best, best_path = 0, []
        for callee in self.callees(function):
            if any(n in only or re.fullmatch(r"__(.+)_veneer", n) and n[2:-7] in only for n in callee.names):
                below = self.depth(callee, path + (function.address,))
                if below and below[0] > best:
                    best, best_path = below
        return function.frame + best, [function.address] + best_path

    def reachable(self, root: Function) -> set[int]:
        seen, todo = set(), [root]
        while todo:
            f = todo.pop()
            if f.address in seen:
                continue
            seen.add(f.address)
            todo += self.callees(f)
        return seen

    def describe(self, path: list[int]) -> str:
        lines = []
        for address in path:
            f = self.functions[address]
            source = "compiler" if f.ci_frame is not None and f.ci_frame >= f.code_frame else "code"
            if f is self.boot_rom:
                source = "stated bound"
            lines.append(f"    {f.frame:5d}  {f.name}  ({source})")
        return "\n".join(lines)


def init_arrays(elf: Path, objdump: str) -> list[int]:
    """The functions that .preinit_array and .init_array point to."""
    dump = subprocess.run([objdump, "-s", "-j", ".preinit_array", "-j", ".init_array", str(elf)],
                          capture_output=True, text=True, check=False).stdout
    words = []
    for line in dump.splitlines():
        m = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{8} ){1,4})", line + " ")
        if m:
            words += [int.from_bytes(bytes.fromhex(w), "little") & ~1 for w in m.group(1).split()]
    return words


def analyse(elf: Path, objdump: str = "arm-none-eabi-objdump") -> tuple[Graph, int]:
    """The image's call graph with its frames, and how many frames came from
    the compiler."""
    functions = read_functions(elf, objdump)
    found = attach_compiler_frames(elf, objdump, functions)
    graph = Graph(functions)
    graph.initialisers = [functions[a] for a in init_arrays(elf, objdump) if a in functions]
    return graph, found


def check_frames(graph: Graph, reach: set[int], verbose: bool) -> list[str]:
    """Where the compiler gave a frame, reading the code finds as much."""
    failures = []
    for address in sorted(reach):
        f = graph.functions[address]
        if f.ci_frame is not None and f.code_frame < f.ci_frame:
            failures.append(f"reading the code of {f.name} finds {f.code_frame} B, the compiler says "
                            f"{f.ci_frame} B")
        elif verbose and f.ci_frame is not None and f.ci_frame != f.code_frame:
            print(f"  frame of {f.name}: compiler {f.ci_frame} B, code {f.code_frame} B")
    return failures


def interrupts_need(graph: Graph, levels: list[str]) -> int:
    """Stack the interrupt levels take on top of the entry's, printed."""
    need = 0
    for level in levels:
        worst, worst_path = 0, []
        for name in level.split(","):
            depth, path = graph.depth(graph.function(name))
            if depth > worst:
                worst, worst_path = depth, path
        need += EXCEPTION_FRAME + worst
        print(f"interrupt level {level}: {EXCEPTION_FRAME} B exception frame + {worst} B")
        print(graph.describe(worst_path))
    return need


def priority_changers(graph: Graph, setter: str, startup: set[str]) -> list[str]:
    """Functions other than the start-up ones that call `setter`."""
    if setter not in graph.by_name:
        return []
    address = graph.function(setter).address
    return sorted({f.name for f in graph.functions.values() if address in f.calls and not startup & set(f.names)})


def spare(used: int, room: int) -> str:
    left = room - used
    return f"{left} B to spare ({100 * left / room:.0f}%)" if room > 0 else f"{left} B to spare"


def over(what: str, used: int, room: int, percent: float, of: str) -> list[str]:
    """Why `used` bytes do not fit `room` with `percent` of it to spare."""
    allowed = room * (100 - percent) / 100
    if used <= allowed:
        return []
    if used > room:
        return [f"{what}, more than the {room} B {of}"]
    return [f"{what}, more than {100 - percent:g}% of the {room} B {of}: {spare(used, room)}, "
            f"at least {percent:g}% wanted"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("elf", type=Path)
    parser.add_argument("--objdump", default="arm-none-eabi-objdump")
    parser.add_argument("--entry", default="main")
    parser.add_argument("--irq", action="append", default=[],
                        help="the handlers of one priority level, comma-separated (repeat per level)")
    parser.add_argument("--budget", type=int, help="the stack's size in bytes")
    parser.add_argument("--reserve", type=int, default=0, help="bytes of the budget kept for interrupts")
    parser.add_argument("--spare", type=float, default=0,
                        help="percent of the entry's room and of the reserve that must stay unused")
    parser.add_argument("--priority-setter", help="a function that changes interrupt priorities")
    parser.add_argument("--startup", default="", help="the only functions allowed to call it, comma-separated")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()

    try:
        graph, _ = analyse(args.elf, args.objdump)
        entry = graph.function(args.entry)
        for root in [entry] + [graph.function(n) for level in args.irq for n in level.split(",")]:
            graph.check_indirect_calls(root)
        depth, path = graph.depth(entry)
        reach = graph.reachable(entry)
        from_compiler = sum(graph.functions[a].ci_frame is not None for a in reach)
        print(f"{args.elf.name}: deepest stack from {args.entry}: {depth} B ({len(reach)} functions "
              f"reachable, {from_compiler} frames from the compiler, the others from their code)")
        print(graph.describe(path))
        failures = check_frames(graph, reach, args.verbose)

        need = interrupts_need(graph, args.irq)
        if args.irq and args.reserve:
            print(f"interrupts need {need} B of the {args.reserve} B reserved: {spare(need, args.reserve)}")
            failures += over(f"the interrupts need {need} B", need, args.reserve, args.spare, "reserved")
        elif args.irq:
            # No part kept for them: the interrupts' need on top of the entry's.
            print(f"interrupts need {need} B on top of {args.entry}'s {depth} B: {depth + need} B")
            depth += need
        if args.priority_setter:
            changers = priority_changers(graph, args.priority_setter, set(args.startup.split(",")))
            if changers:
                failures.append(f"{', '.join(changers)} change interrupt priorities: handlers may nest")
        if args.budget is not None and args.reserve:
            room = args.budget - args.reserve
            print(f"budget {args.budget} B less {args.reserve} B for interrupts: {room} B; "
                  f"{spare(depth, room)}")
            failures += over(f"{args.entry} may take {depth} B", depth, room, args.spare,
                             "of the budget less the interrupts' reserve")
        elif args.budget is not None:
            print(f"budget {args.budget} B: {spare(depth, args.budget)}")
            failures += over(f"{args.entry}{' and the interrupts' if args.irq else ''} may take {depth} B",
                             depth, args.budget, args.spare, "of the budget")
    except StackError as error:
        failures = [str(error)]
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
