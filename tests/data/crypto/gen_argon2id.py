#!/usr/bin/python3
# Writes argon2id.txt: Argon2id (version 0x13) tags computed with the
# python3-argon2 package (Debian), one case per line:
#   password_hex salt_hex time_cost memory_kib lanes tag_hex
from argon2.low_level import Type, hash_secret_raw

CASES = [
    (b"password", b"somesalt0123456", 3, 256, 4, 32),
    (b"\x01" * 32, b"\x02" * 16, 3, 32, 4, 32),
    (b"correct horse battery staple", b"0123456789abcdef0123456789abcdef", 2, 1024, 1, 64),
    (b"", b"saltsaltsalt", 1, 64, 2, 16),
]

with open("argon2id.txt", "w") as f:
    for pw, salt, t, m, p, n in CASES:
        tag = hash_secret_raw(pw, salt, t, m, p, n, Type.ID, 0x13)
        f.write(f"{pw.hex() or '-'} {salt.hex()} {t} {m} {p} {tag.hex()}\n")
