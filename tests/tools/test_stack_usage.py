"""tools/stack_usage.py: reading frames and calls from Thumb code, and the
deepest path through a call graph, on small hand-made images."""

import tempfile
import unittest
from pathlib import Path
from unittest import mock

import support  # noqa: F401  (puts tools/ on the path)
import stack_usage as su


def image(functions: dict[str, list[str]], frames: dict[str, int] | None = None) -> su.Graph:
    """A graph from functions written as instructions ("bl name" for a call),
    each function 0x100 bytes apart; `frames` are the compiler's figures."""
    names = list(functions)
    address_of = {name: 0x1000 + 0x100 * k for k, name in enumerate(names)}
    built = {}
    for name, lines in functions.items():
        start = address_of[name]
        f = su.Function(start, [name], start + 0x100)
        for k, line in enumerate(lines):
            mnemonic, _, operands = line.partition(" ")
            target = operands.strip()
            if mnemonic.split(".")[0] in ("bl", "b") and target in address_of:
                operands = f"{address_of[target]:x} <{target}>"
            f.instructions.append((start + 4 * k, mnemonic, operands))
        f.ci_frame = (frames or {}).get(name)
        built[start] = f
    return su.Graph(built)


def deepest(graph: su.Graph, entry: str = "main") -> tuple[int, list[str]]:
    depth, path = graph.depth(graph.function(entry))
    return depth, [graph.functions[a].name for a in path]


class ReadingFrames(unittest.TestCase):
    def test_bytes_each_instruction_takes_from_the_stack(self):
        cases = [
            ("push", "{r4, r5, r6, lr}", 16),
            ("push.w", "{r4, r5, r6, r7, r8, r9, sl, fp, lr}", 36),
            ("stmdb", "sp!, {r4, r5, r6, r7, r8, lr}", 24),
            ("vpush", "{d8-d15}", 64),
            ("vpush", "{s16-s31}", 64),
            ("vstmdb", "sp!, {d8}", 8),
            ("sub", "sp, #68", 68),
            ("sub.w", "sp, sp, #1024", 1024),
            ("subw", "sp, sp, #1132", 1132),
            ("str.w", "lr, [sp, #-8]!", 8),
            ("strd", "r4, lr, [sp, #-16]!", 16),
            ("str", "r3, [sp, #4]", 0),       # a store into the frame
            ("stmdb", "r0!, {r4, r5}", 0),    # not to the stack
            ("add", "sp, #16", 0),             # giving back
            ("pop", "{r4, pc}", 0),
            ("sub", "sp, sp, r3", None),       # a size known at run time
        ]
        for mnemonic, operands, taken in cases:
            with self.subTest(f"{mnemonic} {operands}"):
                self.assertEqual(su.stack_taken(mnemonic, operands), taken)

    def test_calls_through_a_pointer_and_what_only_looks_like_one(self):
        cases = [
            ("blx", "r3", True),
            ("bx", "r0", True),
            ("mov", "pc, r1", True),
            ("ldr.w", "pc, [r3, #4]", True),
            ("ldmia.w", "r0!, {r4, pc}", True),
            ("bx", "lr", False),                         # a return
            ("ldr.w", "pc, [sp], #4", False),            # a return
            ("ldmia.w", "sp!, {r4, r5, pc}", False),     # a return
            ("ldr.w", "pc, [r2, r7, lsl #2]", False),    # a switch's jump table
            ("blx", "10000234 <memcpy>", False),         # direct
        ]
        for mnemonic, operands, indirect in cases:
            with self.subTest(f"{mnemonic} {operands}"):
                self.assertEqual(su.is_indirect(mnemonic, operands), indirect)

    def test_names_as_a_reader_knows_them(self):
        cases = [
            ("train_epoch(AdamOptimizer*, int)", "train_epoch"),
            ("(anonymous namespace)::clear_output_bias(float*, int, int, int)", "clear_output_bias"),
            ("void (anonymous namespace)::forward_step<(anonymous namespace)::FixedDims<1, 16, 1> >"
             "(float const*) [clone .constprop.0]", "forward_step<FixedDims<1, 16, 1> >"),
            ("operator new(unsigned int)", "operator new"),
            ("__sprint_r.part.0", "__sprint_r.part.0"),
        ]
        for demangled, short in cases:
            with self.subTest(demangled):
                self.assertEqual(su.short_name(demangled), short)


class DeepestPath(unittest.TestCase):
    def test_frames_add_up_along_the_deepest_path(self):
        graph = image({
            "main": ["push {r4, lr}", "bl shallow", "bl deep", "pop {r4, pc}"],
            "shallow": ["push {lr}", "sub sp, #100", "add sp, #100", "pop {pc}"],
            "deep": ["push {r4, r5, r6, lr}", "sub sp, #64", "b.w leaf"],  # a tail call
            "leaf": ["sub sp, #32", "add sp, #32", "bx lr"],
        })
        self.assertEqual(deepest(graph), (8 + 16 + 64 + 32, ["main", "deep", "leaf"]))

    def test_the_compilers_frame_counts_where_it_is_larger(self):
        graph = image({"main": ["push {r4, lr}", "bl f"], "f": ["push {lr}", "bx lr"]},
                      frames={"main": 8, "f": 40})
        self.assertEqual(deepest(graph)[0], 48)

    def test_a_call_through_a_pointer_needs_the_table(self):
        functions = {"main": ["push {lr}", "bl dispatch"], "dispatch": ["push {r4, lr}", "blx r3"],
                     "handler": ["sub sp, #200"]}
        graph = image(functions)
        with self.assertRaisesRegex(su.StackError, "dispatch <- main"):
            graph.check_indirect_calls(graph.function("main"))
        with mock.patch.dict(su.INDIRECT_CALLS, {"dispatch": ["handler"]}):
            self.assertEqual(deepest(image(functions)), (4 + 8 + 200, ["main", "dispatch", "handler"]))

    def test_calls_that_never_happen_are_left_out(self):
        functions = {"main": ["push {lr}", "bl _vfprintf_r"], "_vfprintf_r": ["sub sp, #300", "bl __sbprintf"],
                     "__sbprintf": ["sub sp, #1100"]}
        self.assertEqual(deepest(image(functions))[0], 304)

    def test_recursion_has_no_bound(self):
        graph = image({"main": ["push {lr}", "bl a"], "a": ["push {lr}", "bl b"], "b": ["push {lr}", "bl a"]})
        with self.assertRaisesRegex(su.StackError, "recursion.*a -> b -> a"):
            deepest(graph)

    def test_a_panic_within_a_panic_is_followed_once(self):
        graph = image({
            "main": ["push {lr}", "bl panic"],
            "panic": ["push {r4, lr}", "bl putchar"],
            "putchar": ["sub sp, #40", "bl usb_write"],
            "usb_write": ["push {lr}", "bl panic"],  # the driver panics on a broken invariant
        })
        self.assertEqual(deepest(graph), (4 + 8 + 40 + 4, ["main", "panic", "putchar", "usb_write"]))

    def test_code_on_the_path_is_entered_again_from_a_panics_printing(self):
        # The driver panics; the panic prints through the same driver, whose
        # task a lock keeps from running twice (the SDK's USB console mutex).
        functions = {
            "main": ["push {lr}", "bl write"],
            "write": ["sub sp, #40", "bl tud_task_ext", "bl fifo"],
            "tud_task_ext": ["sub sp, #80", "bl panic"],
            "panic": ["push {r4, lr}", "bl write"],
            "fifo": ["sub sp, #16"],
        }
        self.assertEqual(deepest(image(functions)),
                         (4 + 40 + 80 + 8 + 40 + 16, ["main", "write", "tud_task_ext", "panic", "write", "fifo"]))
        # Entered again, the console's output only waits for its mutex.
        functions["stdio_usb_out_chars"] = functions.pop("write")
        functions["stdio_usb_out_chars"] += ["bl mutex_try_enter_block_until"]
        functions["mutex_try_enter_block_until"] = ["sub sp, #8"]
        for name in ("main", "panic"):
            functions[name] = [line.replace("write", "stdio_usb_out_chars") for line in functions[name]]
        self.assertEqual(deepest(image(functions)),
                         (4 + 40 + 80 + 8 + 40 + 8, ["main", "stdio_usb_out_chars", "tud_task_ext", "panic",
                                                     "stdio_usb_out_chars", "mutex_try_enter_block_until"]))

    def test_the_boot_rom_counts_at_its_stated_bound(self):
        graph = image({"main": ["push {lr}", "bl flash_range_erase"],
                       "flash_range_erase": ["push {r4, r5, r6, lr}", "blx r3"]})
        graph.check_indirect_calls(graph.function("main"))
        self.assertEqual(deepest(graph), (4 + 16 + su.BOOT_ROM_STACK, ["main", "flash_range_erase", su.BOOT_ROM]))

    def test_a_veneer_leads_to_its_function(self):
        graph = image({"main": ["push {lr}", "bl __far_veneer"], "__far_veneer": ["ldr.w pc, [pc]"],
                       "far": ["sub sp, #24"]})
        self.assertEqual(deepest(graph), (4 + 24, ["main", "__far_veneer", "far"]))

    def test_a_run_time_stack_size_is_an_error(self):
        graph = image({"main": ["push {lr}", "bl f"], "f": ["sub sp, sp, r3"]})
        with self.assertRaisesRegex(su.StackError, "f moves the stack pointer"):
            deepest(graph)


class Spare(unittest.TestCase):
    def test_what_fits_with_a_share_to_spare(self):
        cases = [
            (3000, 4096, 25, False),   # 27% left
            (3072, 4096, 25, False),   # exactly 25% left
            (3073, 4096, 25, True),    # a byte short of it
            (4096, 4096, 0, False),    # no spare asked: all of it
            (4097, 4096, 0, True),     # more than there is
        ]
        for used, room, percent, fails in cases:
            with self.subTest(used=used, room=room, percent=percent):
                self.assertEqual(bool(su.over("x", used, room, percent, "of the stack")), fails)


class CompilerRecords(unittest.TestCase):
    def test_frames_from_a_call_graph_file(self):
        text = (
            'graph: { title: "training.cpp"\n'
            'node: { title: "_Z11train_epochP13AdamOptimizeri" label: "float train_epoch(AdamOptimizer*, int)'
            '\\n/src/demo/training.cpp:60:7\\n112 bytes (static)" }\n'
            'node: { title: "/sdk/stdio_usb.c:stdio_usb_out_chars" label: "stdio_usb_out_chars'
            '\\n/sdk/stdio_usb.c:101:13\\n32 bytes (static)" }\n'
            'node: { title: "grow" label: "grow\\n/src/a.c:3:6\\n24 bytes (dynamic)" }\n'
            'node: { title: "vla" label: "vla\\n/src/a.c:9:6\\n40 bytes (dynamic,bounded)" }\n'
            'node: { title: "memset" label: "memset\\n/usr/include/string.h:33:7" shape : ellipse }\n'
            '}\n')
        with tempfile.TemporaryDirectory() as folder:
            ci = Path(folder) / "training.cpp.ci"
            ci.write_text(text)
            self.assertEqual(su.ci_frames(ci), {
                "_Z11train_epochP13AdamOptimizeri": (112, False),
                "stdio_usb_out_chars": (32, False),
                "grow": (24, True),
                "vla": (40, False),
            })

    def test_input_sections_of_a_link_map(self):
        text = (
            "Discarded input sections\n"
            " .text          0x00000000       0x5c CMakeFiles/x.dir/unused.c.o\n"
            "Linker script and memory map\n"
            " .text.startup  0x10000040       0x68 CMakeFiles/larkspur.dir/main.cpp.obj\n"
            "                0x10000040                main\n"
            " .text._ZN12_GLOBAL__N_112forward_stepINS_4DimsEEEvPKfT_S3_PfS5_S5_S5_S5_\n"
            "                0x100000a8      0x37c liblarkspur_training.a(training.cpp.obj)\n"
            " .text          0x10000424        0x0 ../core/liblarkspur_board.a(board_config.cpp.obj)\n")
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "x.map"
            path.write_text(text)
            self.assertEqual(su.input_sections(path), [
                (0x10000040, 0x68, "CMakeFiles/larkspur.dir/main.cpp.obj"),
                (0x100000a8, 0x37c, "liblarkspur_training.a(training.cpp.obj)"),
            ])


if __name__ == "__main__":
    unittest.main()
