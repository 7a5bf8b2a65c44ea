#!/usr/bin/env python3
"""Golden vectors of the rekey key schedule (docs/PROTOCOL.md, "Rekey
exchange"), computed with Python's own hashlib and hmac only: HKDF
(RFC 5869) over SHA3-512, written out here from the RFC.

Two cases: a first exchange (empty salt) and a second one salted with the
first's input secret. Writes tests/data/session/rekey_vectors.json (or the
path given as the only argument). Deterministic.
"""
import hashlib
import hmac
import json
import os
import sys

RECORD_LABEL = b"rekey-records"          # 13 bytes
STREAM_LABEL = b"rekey-stream-keys/v1"   # 20 bytes
assert len(RECORD_LABEL) == 13 and len(STREAM_LABEL) == 20


def hkdf_sha3_512(ikm, salt, info, length):
    if not salt:
        salt = bytes(64)  # HashLen zero bytes
    prk = hmac.new(salt, ikm, hashlib.sha3_512).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha3_512).digest()
        out += block
        counter += 1
    return out[:length]


def schedule(x25519_secret, kyber_secret, salt):
    ikm = x25519_secret + kyber_secret
    records = hkdf_sha3_512(ikm, salt, RECORD_LABEL, 64)
    streams = hkdf_sha3_512(ikm, salt, STREAM_LABEL, 64)
    return {
        "x25519_secret": x25519_secret.hex(),
        "kyber_secret": kyber_secret.hex(),
        "salt": salt.hex(),
        "input_secret": ikm.hex(),
        "c2s_record": records[:32].hex(),
        "s2c_record": records[32:].hex(),
        "s2c_stream": streams[:32].hex(),
        "c2s_stream": streams[32:].hex(),
    }


def main():
    first = schedule(bytes(range(0x00, 0x20)), bytes(range(0x40, 0x60)), b"")
    second = schedule(bytes(range(0x80, 0xa0)), bytes(range(0xc0, 0xe0)),
                      bytes.fromhex(first["input_secret"]))
    doc = {
        "record_label_hex": RECORD_LABEL.hex(),
        "stream_label_hex": STREAM_LABEL.hex(),
        "cases": [first, second],
    }
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "tests", "data", "session", "rekey_vectors.json")
    with open(path, "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
