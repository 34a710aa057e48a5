/* QEMU mps3-an547: an MPS3 board with the SSE-300 subsystem and a Cortex-M55
 * (FPU and the M-profile vector extension). The core starts in secure state
 * and reads its vector table at 0x00000000 (the board's initial SVTOR).
 *   ITCM  512 KiB at 0x00000000 (secure alias 0x10000000): CODE
 *   DTCM  512 KiB at 0x20000000 (secure alias 0x30000000): RAM
 * Not used here: 2 MiB SRAM at 0x01000000, 4 MiB SRAM at 0x21000000, 8 MiB
 * QSPI (read-only) at 0x28000000, DDR at 0x60000000. */
MEMORY
{
    CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 512K
    RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 512K
}
STACK_SIZE = 64K;
INCLUDE sections.ld
