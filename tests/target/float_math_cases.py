#!/usr/bin/env python3
"""Prints float_math_cases.h: inputs of the library's expf, tanhf and powf with
their correctly rounded results, from mpmath at 200 bits (python3-mpmath).
The emulated board's test firmware checks its own results against them."""
import random
import struct
from fractions import Fraction

import mpmath

mpmath.mp.prec = 200


def to_float(v):
    """v (mpf) rounded once to a float, ties to even, subnormals and overflow included."""
    if v == 0:
        return 0.0
    q = Fraction(int(abs(v).man)) * Fraction(2) ** int(abs(v).exp)
    sign = -1 if v < 0 else 1
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if Fraction(2) ** e > q:
        e -= 1
    unit = Fraction(2) ** max(e - 23, -149)
    n = q / unit
    fl = n.numerator // n.denominator
    rem = n - fl
    if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and fl % 2 == 1):
        fl += 1
    r = fl * unit
    if r >= Fraction(2) ** 128:
        return sign * float("inf")
    return sign * float(r)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


rng = random.Random(7)
exp_inputs = [-103.97, -100.5, -95.0, -87.5, -87.33, -50.0, -10.0, -1.0, -0.5, -1e-3, -1e-8,
              1e-8, 1e-3, 0.5, 1.0, 2.5, 10.0, 50.0, 88.5, 88.72]
exp_inputs += [rng.uniform(-104, 89) for _ in range(44)]
tanh_inputs = [1e-5, -3e-4, 2.5e-4, 1e-3, -0.004, 0.01, 0.1, -0.3, 0.55, 1.0, -2.0, 3.0, 5.5, -8.5, 9.0]
tanh_inputs += [rng.uniform(-10, 10) for _ in range(25)] + [rng.choice((-1, 1)) * 2 ** rng.uniform(-12, 0) for _ in range(24)]
pow_inputs = [(0.9, 1.0), (0.9, 2.0), (0.9, 100.0), (0.9, 900.0), (0.999, 1.0), (0.999, 2.0), (0.999, 1000.0),
              (0.999, 100000.0), (2.0, 0.5), (10.0, -3.5), (-1.5, 7.0), (-1.5, -8.0), (1e-20, 1.7), (3e30, 1.2),
              (0.5, 140.0), (1.0001, 8e5)]
pow_inputs += [(rng.uniform(0, 10), rng.uniform(-20, 20)) for _ in range(32)]

print("// Made by float_math_cases.py (mpmath, 200 bits): input bits and the correctly")
print("// rounded result's bits.")
print("#pragma once\n\n#include <stdint.h>\n")
print("struct UnaryCase {\n    uint32_t x, want;\n};\n\nstruct BinaryCase {\n    uint32_t x, y, want;\n};\n")
for name, fn, inputs in (("EXP_CASES", mpmath.exp, exp_inputs), ("TANH_CASES", mpmath.tanh, tanh_inputs)):
    print(f"constexpr UnaryCase {name}[] = {{")
    for x in inputs:
        x = f32(x)
        print(f"    {{0x{bits(x):08x}u, 0x{bits(to_float(fn(mpmath.mpf(x)))):08x}u}},  // {x!r}")
    print("};\n")
print("constexpr BinaryCase POW_CASES[] = {")
for x, y in pow_inputs:
    x, y = f32(x), f32(y)
    v = mpmath.power(abs(mpmath.mpf(x)), mpmath.mpf(y))
    if x < 0 and int(y) % 2 == 1:
        v = -v
    print(f"    {{0x{bits(x):08x}u, 0x{bits(y):08x}u, 0x{bits(to_float(v)):08x}u}},  // {x!r} ^ {y!r}")
print("};")
