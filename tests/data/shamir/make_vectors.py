#!/usr/bin/env python3
"""Known-answer shares for the GF(2^8) secret sharing tests.

Written from the field definition alone (AES polynomial 0x11B, Horner
evaluation, x coordinate appended to each share), independently of the C++
code. Coefficients and x coordinates are fixed so the output is stable.
Run: python3 make_vectors.py > vectors.json
"""
import json


def gmul(a, b):
    # Schoolbook carry-less product, then reduction modulo 0x11B.
    p = 0
    for i in range(8):
        if (b >> i) & 1:
            p ^= a << i
    for bit in range(14, 7, -1):
        if (p >> bit) & 1:
            p ^= 0x11B << (bit - 8)
    return p


def evaluate(coeffs, x):
    y = 0
    xp = 1
    for c in coeffs:
        y ^= gmul(c, xp)
        xp = gmul(xp, x)
    return y


def make(secret, threshold, xs, seed):
    shares = [bytearray() for _ in xs]
    state = seed
    for s in secret:
        coeffs = [s]
        for _ in range(threshold - 1):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            coeffs.append((state >> 16) & 0xFF)
        for share, x in zip(shares, xs):
            share.append(evaluate(coeffs, x))
    for share, x in zip(shares, xs):
        share.append(x)
    return [bytes(s).hex() for s in shares]


cases = [
    {"secret": b"abandon ability able about above absent absorb abstract absurd",
     "threshold": 5, "xs": [17, 200, 3, 99, 254, 1, 128, 77, 42], "seed": 7},
    {"secret": bytes([0x00, 0xFF, 0x80, 0x01]), "threshold": 2, "xs": [255, 2, 9], "seed": 99},
]
out = []
for c in cases:
    out.append({
        "secret_hex": c["secret"].hex(),
        "threshold": c["threshold"],
        "shares_hex": make(c["secret"], c["threshold"], c["xs"], c["seed"]),
    })
print(json.dumps(out, indent=2))
