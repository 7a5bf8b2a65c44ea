#!/usr/bin/python3
# Writes extra_vectors.txt: HKDF and HMAC-SHA3-256 cases without a published
# vector, computed with hashlib/hmac and python3-cryptography. One "name hex"
# per line.
import hashlib
import hmac

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CASES = [
    ("hkdf_sha256_empty_ikm", HKDF(hashes.SHA256(), 32, b"salt", b"info").derive(b"")),
    ("hkdf_sha3_512_no_salt_100", HKDF(hashes.SHA3_512(), 100, None, b"").derive(b"ikm")),
    ("hkdf_sha3_512_salt_info_64",
     HKDF(hashes.SHA3_512(), 64, b"rekey-salt", b"rekey-info").derive(b"shared secret")),
    ("hmac_sha3_256_empty", hmac.new(b"", b"", hashlib.sha3_256).digest()),
    ("hmac_sha3_256_fox", hmac.new(b"key", b"The quick brown fox", hashlib.sha3_256).digest()),
    ("hmac_sha3_256_long_key", hmac.new(b"k" * 200, b"data", hashlib.sha3_256).digest()),
]

with open("extra_vectors.txt", "w") as f:
    for name, value in CASES:
        f.write(f"{name} {value.hex()}\n")
