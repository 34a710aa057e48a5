/* QEMU mps2-an386: an MPS2+ board with a Cortex-M4 and its single-precision
 * FPU. The core reads its vector table at 0x00000000 (VTOR's reset value).
 *   ZBT SSRAM1    4 MiB at 0x00000000 (mirrored at 0x00400000): CODE
 *   ZBT SSRAM2&3  4 MiB at 0x20000000 (mirrored at 0x20400000): RAM
 * Not used here: 16 KiB block RAM at 0x01000000, 16 MiB PSRAM at 0x21000000. */
MEMORY
{
    CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
    RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}
STACK_SIZE = 64K;
INCLUDE sections.ld
