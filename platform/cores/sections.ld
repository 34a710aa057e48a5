/* The sections of every board in this folder, included by the board's own
 * script after its MEMORY (CODE: where the core reads its vector table at
 * reset; RAM: data, bss, heap and stack) and its STACK_SIZE.
 *
 *   CODE  vector table (initial stack pointer first), code, read-only data,
 *         constructors, and the initial values of .data
 *   RAM   .data, .bss, the heap (everything up to the stack), the stack at
 *         the top
 *
 * Symbols for the start-up and for footprint tools:
 *   __vector_table            the table the core reads at reset
 *   __data_start, __data_end  .data in RAM; __data_load: its image in CODE
 *   __image_end               the end of the image in CODE
 *   __bss_start, __bss_end    .bss
 *   __heap_start, __heap_end  the region _sbrk hands out
 *   __stack_limit, __stack_top  the stack (grows down from __stack_top)
 */

/* The link fails when less than this is left for the heap. */
MIN_HEAP_SIZE = DEFINED(MIN_HEAP_SIZE) ? MIN_HEAP_SIZE : 16K;

ENTRY(Reset_Handler)
/* Nothing before the C library refers to these, so they are named here: the
 * vectors, and the system calls newlib's stdio and malloc reach. */
EXTERN(core_exception_vectors _write _read _close _fstat _isatty _lseek _sbrk _exit _kill _getpid)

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
    __image_end = LOADADDR(.data) + SIZEOF(.data);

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
    ASSERT(__vector_table == ORIGIN(CODE), "the vector table must open the code memory")
}
