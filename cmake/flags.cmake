# Flags for every target. Float results are defined to the last bit, so the
# compiler may never contract a*b+c into a fused multiply-add on its own, nor
# reorder float arithmetic: fused multiply-adds are written out where the math
# calls for one.
add_compile_options(-ffp-contract=off -fno-fast-math -Wall -Wextra)

# The transcendental functions are always the platform's: the compiler may not
# fold a call with constant arguments into its own, correctly rounded value,
# which can differ from the C library's in the last bit. (fmaf and sqrtf stay
# built in: both are exact, and the compiler makes them single instructions.)
add_compile_options(-fno-builtin-sinf -fno-builtin-expf -fno-builtin-tanhf -fno-builtin-powf)
# sqrtf is one instruction that gives the same bits either way; without errno
# to set, no check and library call follow it.
add_compile_options(-fno-math-errno)

if(LARKSPUR_TARGET STREQUAL "host")
    # The host build is for the machine it is built on: its whole instruction set,
    # one instruction for every fused multiply-add (a library call gives the same
    # bits, about three times slower), and vector instructions wherever they keep
    # the order of every operation (they always do without -ffast-math).
    add_compile_options(-march=native)
endif()

if(NOT LARKSPUR_TARGET STREQUAL "host")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)
    # The Cortex-M33 has no vector unit: loops over the network's 16 units run
    # fastest written out in full, with the values in registers. (On the host
    # the compiler vectorises them instead.)
    add_compile_options(--param=max-completely-peeled-insns=400)
    # Every function's stack frame, as the compiler laid it out, in a .ci file
    # beside its object: tools/stack_usage.py adds them up along the image's
    # call graph.
    add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fcallgraph-info=su>)
endif()

# Sanitizer builds of the host: every finding is fatal.
option(LARKSPUR_SANITIZE "Build the host with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(LARKSPUR_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
option(LARKSPUR_FUZZ "Build the libFuzzer harness (clang)" OFF)
