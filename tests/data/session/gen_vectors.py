#!/usr/bin/env python3
"""Known-answer records and frames for the main-port wire format, computed
with python3-cryptography's ChaCha20-Poly1305 (independent of the C++ code).

Run from this directory: python3 gen_vectors.py > vectors.json
"""
import hashlib
import json
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

KEY_A = bytes(range(32))            # 00 01 .. 1f
KEY_B = bytes(range(0x20, 0x40))    # 20 21 .. 3f


def nonce(n):
    return b"\x00" * 4 + struct.pack("<Q", n)


def record(key, seq, msg):
    seq_field = struct.pack(">Q", seq)
    sealed = ChaCha20Poly1305(key).encrypt(nonce(seq), msg, seq_field)
    return struct.pack(">I", 8 + len(sealed)) + seq_field + sealed


def legacy(key, counter, data):
    sealed = ChaCha20Poly1305(key).encrypt(nonce(counter), data, None)
    return struct.pack(">H", len(sealed)) + sealed


def padded(key, counter, p, data, fill):
    plain = struct.pack(">H", len(data)) + data + fill
    assert len(plain) == p
    return ChaCha20Poly1305(key).encrypt(nonce(counter), plain, None)


# Many frames in one write: the data split at the legacy limit (65519 bytes).
BATCH = bytes((i * 7 + 3) & 0xFF for i in range(140000))


def legacy_stream(key, first_counter, data, limit=65519):
    out = b""
    for k, off in enumerate(range(0, len(data), limit)):
        out += legacy(key, first_counter + k, data[off:off + limit])
    return out


vectors = {
    "key_a": KEY_A.hex(),
    "key_b": KEY_B.hex(),
    # Sealed with key_a: what a server holding key_a as its sending key emits.
    "record_a_seq1_hi": record(KEY_A, 1, b"hi").hex(),
    "legacy_a_ctr3_hi": legacy(KEY_A, 3, b"hi").hex(),
    # Sealed with key_b: client-side bytes for a server whose receiving key is key_b.
    "record_b_seq1_alice": record(KEY_B, 1, b"alice").hex(),
    "legacy_b_ctr2_hello": legacy(KEY_B, 2, b"hello").hex(),
    "padded_b_ctr2_p32_abc": padded(KEY_B, 2, 32, b"abc", bytes(range(27))).hex(),
    # SHA-256 and length of the legacy frames (counters from 1) carrying
    # BATCH from a server, with key_a.
    "batch_a_ctr1_sha256": hashlib.sha256(legacy_stream(KEY_A, 1, BATCH)).hexdigest(),
    "batch_wire_length": len(legacy_stream(KEY_A, 1, BATCH)),
    # A client keeps each frame it sends within 4096 data bytes (what a
    # shell reads at once): the same BATCH from a client, with key_b.
    "batch_b_client_ctr1_sha256": hashlib.sha256(
        legacy_stream(KEY_B, 1, BATCH, limit=4096)).hexdigest(),
    "batch_client_wire_length": len(legacy_stream(KEY_B, 1, BATCH, limit=4096)),
}
print(json.dumps(vectors, indent=2))
