/* QEMU mps2-an505: an MPS2+ board with the SSE-200 subsystem and a Cortex-M33
 * with its FPU, the board of platform/mps2. The core starts in secure state
 * and reads its vector table at 0x10000000 (the board's initial SVTOR).
 *   code SRAM  4 MiB at 0x10000000 (secure alias of 0x00000000): CODE
 *   SRAM       4 MiB at 0x28000000 (secure alias): RAM */
MEMORY
{
    CODE (rx)  : ORIGIN = 0x10000000, LENGTH = 4M
    RAM  (rwx) : ORIGIN = 0x28000000, LENGTH = 4M
}
STACK_SIZE = 64K;
INCLUDE sections.ld
