/* QEMU mps2-an500: an MPS2+ board with a Cortex-M7 and its double-precision
 * FPU (caches off, as at reset). The core reads its vector table at
 * 0x00000000 (VTOR's reset value).
 *   ZBT SSRAM1    4 MiB at 0x00000000 (mirrored at 0x00400000): CODE
 *   ZBT SSRAM2&3  4 MiB at 0x20000000 (mirrored at 0x20400000): RAM
 * Not used here: 16 MiB PSRAM at 0x60000000. */
MEMORY
{
    CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
    RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}
STACK_SIZE = 64K;
INCLUDE sections.ld
