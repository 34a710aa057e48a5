#!/usr/bin/python3
"""The flags under which the library's sources refuse to compile, and why.

Compiles each source of the library exactly as the build does (its command in
compile_commands.json) with one refused flag added last, and expects the
compiler to fail with the library's own message as its first error, and no
other message of the library's.

    refusals.py COMPILE_COMMANDS TARGET SOURCE... [--refuse=FLAG ...]   (default: every flag below)
"""

from __future__ import annotations

import argparse
import json
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

REFUSALS = {
    "-ffast-math":
        "larkspur's library must not be compiled with -ffast-math: it reorders the float arithmetic, "
        "so no result bit would be the defined one",
    "-ffinite-math-only":
        "larkspur's library must not be compiled with -ffinite-math-only: NaN and infinities flow "
        "through its steps by design",
    "-std=c++14":
        "larkspur's library sources are C++17: compile them with -std=c++17 or later "
        "(its headers are plain C and C++11)",
    "-mfpmath=387":  # x86 only
        "larkspur's library needs float arithmetic evaluated in float (FLT_EVAL_METHOD 0): this target "
        "evaluates it in a wider format, so results would be rounded differently "
        "(on x86, compile with -msse2 -mfpmath=sse)",
}

ERROR = re.compile(r"^[^\s:][^:]*:\d+:\d+: error: (.*)$", re.MULTILINE)
# GCC shows the directive (#error "text"), clang only its text.
LIBRARY_ERROR = re.compile(r'(?:#error )?"(larkspur.*)"$')


def compile_command(database: Path, target: str, source: str) -> tuple[list[str], str]:
    """The build's command for SOURCE in TARGET, and the directory it runs in."""
    for entry in json.loads(database.read_text()):
        command = shlex.split(entry["command"])
        output = command[command.index("-o") + 1]
        if Path(entry["file"]) == Path(source) and output.startswith(f"CMakeFiles/{target}.dir/"):
            return command, entry["directory"]
    raise SystemExit(f"no command for {source} of {target} in {database}")


def compile_with(command: list[str], directory: str, flag: str) -> tuple[int, str]:
    """Compiles with FLAG last; returns the exit status and the compiler's messages."""
    with tempfile.TemporaryDirectory() as scratch:
        command = list(command)
        command[command.index("-o") + 1] = str(Path(scratch) / "refused.o")
        result = subprocess.run(command + [flag], cwd=directory, capture_output=True, text=True,
                                check=False)
    return result.returncode, result.stderr


def why_not_refused(flag: str, status: int, messages: str) -> str | None:
    """None when the compile failed with exactly the library's message for FLAG, else why not."""
    if status == 0:
        return "it compiled"
    errors = ERROR.findall(messages)
    if not errors or not LIBRARY_ERROR.match(errors[0]):
        return f"the first error is not the library's:\n{messages}"
    library = [m.group(1) for m in map(LIBRARY_ERROR.match, errors) if m]
    if library != [REFUSALS[flag]]:
        return f"the library's messages are {library}"
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("database", type=Path)
    parser.add_argument("target")
    parser.add_argument("sources", nargs="+")
    parser.add_argument("--refuse", action="append", choices=REFUSALS, metavar="FLAG")
    args = parser.parse_args()
    failures = 0
    for source in args.sources:
        command, directory = compile_command(args.database, args.target, source)
        for flag in args.refuse or REFUSALS:
            message = REFUSALS[flag]
            problem = why_not_refused(flag, *compile_with(command, directory, flag))
            name = Path(source).name
            print(f"{name} {flag}: refused: {message}" if problem is None
                  else f"{name} {flag}: FAILED, expected {message!r}: {problem}")
            failures += problem is not None
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
