#!/usr/bin/env python3
"""Prints the constant tables of core/ai/float_math.cpp (python3-mpmath).

Every number is split into floats hi + mid + lo, each the nearest float to
what is left, so the sum carries about 72 bits.
"""
from fractions import Fraction
import struct
import mpmath

mpmath.mp.prec = 200


def f32(q):
    """Nearest float (ties to even) to the exact rational q."""
    q = Fraction(q)
    if q == 0:
        return Fraction(0)
    sign = -1 if q < 0 else 1
    a = abs(q)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    # 24 significant bits: units of 2^(e-23)
    unit = Fraction(2) ** (e - 23)
    n = a / unit
    fl = n.numerator // n.denominator
    rem = n - fl
    if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and fl % 2 == 1):
        fl += 1
    return sign * fl * unit


def exact(x):
    """The mpf x as an exact rational."""
    x = mpmath.mpf(x)
    if x == 0:
        return Fraction(0)
    sign = -1 if x < 0 else 1
    x = abs(x)
    return sign * Fraction(int(x.man)) * Fraction(2) ** int(x.exp)


def split(q, parts=3):
    out = []
    for _ in range(parts):
        h = f32(q)
        out.append(h)
        q -= h
    return out


def hexf(q):
    v = float(q)
    assert Fraction(v) == q, q
    if v == 0:
        return "0.0f"
    return float.hex(v).replace("0x1.0000000000000p", "0x1p").rstrip("0") + "f" if False else fmt(v)


def fmt(v):
    s = float.hex(v)            # e.g. -0x1.62e4300000000p-7
    mant, exp = s.split("p")
    mant = mant.rstrip("0").rstrip(".")
    return f"{mant}p{exp}f"


def trim(q, bits):
    """q rounded to `bits` significant bits."""
    q = Fraction(q)
    a = abs(q)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    unit = Fraction(2) ** (e - bits + 1)
    n = round(a / unit)
    return (1 if q > 0 else -1) * n * unit


def lowest_bit(q):
    """The value of q's lowest set bit (q a dyadic rational)."""
    d = q.denominator
    n = q.numerator
    return Fraction(n & -n, d)


ln2 = exact(mpmath.log(2))

print("// exp: x = k ln2/64 + r")
print("C_INV =", fmt(float(f32(exact(64 / mpmath.log(2))))))
for name, v in zip(("C1", "C2", "C3"), split(ln2 / 64)):
    print(name, "=", fmt(float(v)))

print("\n// 2^(j/64), j = 0..63: hi, mid, lo")
for j in range(64):
    t = split(exact(mpmath.power(2, mpmath.mpf(j) / 64)))
    print("    {" + ", ".join(fmt(float(v)) for v in t) + "},")

print("\n// ln2 for E ln2 with E up to 9 bits: two 15-bit parts, then two floats")
l1 = trim(ln2, 15)
l2 = trim(ln2 - l1, 15)
l3 = f32(ln2 - l1 - l2)
l4 = f32(ln2 - l1 - l2 - l3)
for name, v in zip(("LN2_1", "LN2_2", "LN2_3", "LN2_4"), (l1, l2, l3, l4)):
    print(name, "=", fmt(float(v)))

print("\n// log: m in [sqrt(1/2), sqrt(2)) split by bits into 64 pieces; inv ~ 1/m (8 bits), -ln(inv) hi, mid, lo")
base = 0x3F3504F3
def bits_to_frac(b):
    return Fraction(struct.unpack("<f", struct.pack("<I", b))[0])
maxu = 0
for i in range(64):
    lo_b = base + (i << 17)
    hi_b = lo_b + (1 << 17) - 1
    a, b = bits_to_frac(lo_b), bits_to_frac(hi_b)
    if a <= 1 <= b:
        inv = Fraction(1)
    else:
        # the most bits for which u = m inv - 1 is a float at both ends
        # m inv - 1 is a multiple of ulp(m) times inv's last bit, and below
        # 2^24 of those across the piece (u is monotonic in m)
        ulp_m = Fraction(2) ** -23 if a >= 1 else Fraction(2) ** -24
        for nbits in range(9, 4, -1):
            inv = trim(2 / (a + b), nbits)
            step = ulp_m * lowest_bit(inv)
            if max(abs(a * inv - 1), abs(b * inv - 1)) < step * 2 ** 24:
                break
        else:
            raise SystemExit(f"no exact inverse for piece {i}")
    for m in (a, b):
        maxu = max(maxu, abs(m * inv - 1))
    L = split(exact(-mpmath.log(mpmath.mpf(inv.numerator) / inv.denominator)))
    print("    {" + fmt(float(inv)) + ", " + ", ".join(fmt(float(v)) for v in L) + "},")
print("// max |u| =", float(maxu), mpmath.log(float(maxu), 2))
for n in (3, 5, 6):
    print(f"// 1/{n} =", ", ".join(fmt(float(v)) for v in split(Fraction(1, n), 2)))
