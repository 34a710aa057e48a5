/* QEMU mps2-an521: an MPS2+ board with the SSE-200 subsystem and two
 * Cortex-M33 cores (run with the first core's FPU on, as tools/cores-run
 * does: the RP2350's two cores both have one). The memory map of the
 * mps2-an505: the first core reads its vector table at 0x10000000; the second
 * waits until it is let go (platform/cores/second_core.cpp).
 *   code SRAM  4 MiB at 0x10000000 (secure alias of 0x00000000): CODE
 *   SRAM       4 MiB at 0x28000000 (secure alias): RAM */
MEMORY
{
    CODE (rx)  : ORIGIN = 0x10000000, LENGTH = 4M
    RAM  (rwx) : ORIGIN = 0x28000000, LENGTH = 4M
}
STACK_SIZE = 64K;
INCLUDE sections.ld
