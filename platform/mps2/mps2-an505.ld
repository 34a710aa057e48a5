/* Memory map of the emulated board (QEMU mps2-an505), as the core sees it in
 * secure state:
 *   CODE  4 MiB code SRAM at 0x10000000: vector table, code, read-only data and
 *         the initial values of .data, loaded by the emulator from the ELF
 *   RAM   4 MiB SRAM at 0x28000000: .data, .bss, then the heap, then the
 *         stack at the top
 *
 * Symbols for the firmware and for footprint tools:
 *   __vector_table            start of the vector table
 *   __data_start, __data_end  .data in RAM; __data_load: its image in CODE
 *   __flash_image_end         the end of the image in CODE, which is also the
 *                             board's flash (the firmware writes past it)
 *   __bss_start, __bss_end    .bss
 *   __heap_start, __heap_end  the region _sbrk hands out
 *   __stack_limit, __stack_top  the stack region (grows down from __stack_top;
 *                             MSPLIM is set to __stack_limit)
 */

MEMORY
{
    CODE (rx)  : ORIGIN = 0x10000000, LENGTH = 4M
    RAM  (rwx) : ORIGIN = 0x28000000, LENGTH = 4M
}

STACK_SIZE = 64K;
/* The link fails when less than this is left for the heap. */
MIN_HEAP_SIZE = 64K;

ENTRY(Reset_Handler)
/* Pulled from the platform library even though nothing before the C library
 * may refer to them: the vectors, the system calls the C library needs, and
 * the allocator that its own malloc calls are routed to (--wrap=malloc). */
EXTERN(mps2_exception_vectors _write _read _close _fstat _isatty _lseek _sbrk _exit _kill _getpid)
EXTERN(__wrap_malloc __wrap_calloc)

SECTIONS
{
    .text :
    {
        __vector_table = .;
        LONG(__stack_top)
        KEEP(*(.isr_vector))
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        *(.rodata .rodata.* .gnu.linkonce.r.*)
        . = ALIGN(4);
    } > CODE

    .ARM.extab :
    {
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } > CODE

    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > CODE

    .init_array :
    {
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        __fini_array_start = .;
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
        __fini_array_end = .;
    } > CODE

    .data :
    {
        . = ALIGN(4);
        __data_start = .;
        *(.data .data.* .gnu.linkonce.d.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > CODE
    __data_load = LOADADDR(.data);
    /* Where the image ends in the code memory, which serves as the board's flash. */
    __flash_image_end = LOADADDR(.data) + SIZEOF(.data);

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start = .;
        __bss_start__ = .;
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
        __bss_end__ = .;
    } > RAM

    __heap_start = ALIGN(__bss_end, 8);
    end = __heap_start;

    .stack ORIGIN(RAM) + LENGTH(RAM) - STACK_SIZE (NOLOAD) :
    {
        __stack_limit = .;
        . += STACK_SIZE;
        __stack_top = .;
    } > RAM

    __heap_end = __stack_limit;
    ASSERT(__heap_end >= __heap_start + MIN_HEAP_SIZE, "no room left for the heap")
    ASSERT(__stack_top % 8 == 0, "the stack must be 8-byte aligned")
}
