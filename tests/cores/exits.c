/* How a run on an emulated core ends, two ways (tests/cores/CMakeLists.txt):
 * built with FAULT, a line, then an undefined instruction: the fault handler
 * reports it and the run ends with status 3; without, main returns 7 after
 * text with no line end, which exit still writes out. */
#include <stdio.h>

int main(void) {
#ifdef FAULT
    printf("before the fault\n");
    __asm__ volatile("udf #0");
    printf("after the fault\n");
    return 0;
#else
    printf("main returns 7, its last line unfinished");
    return 7;
#endif
}
