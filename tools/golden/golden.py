#!/usr/bin/python3
"""Independent golden vectors for the key-derivation chain.

Written from the published derivation rules (docs/PROTOCOL.md, "Key
derivation"), not from the C++ code, with Python's own hashlib, hmac and
unicodedata, python3-cryptography (HKDF, Ed25519) and python3-argon2
(Argon2id). The C++ tests compare their results with the JSON written here.

Usage: tools/golden/golden.py [output-dir]   (default tests/data/golden)
Runs a few seconds: four 256 MiB and three 64 MiB Argon2id computations.
"""

import hashlib
import hmac
import json
import os
import sys
import unicodedata

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# Fixed texts of the derivation format.
FIXED_SALT = "ZRK-41-STABLE-KDF-PEPPERS"
BASE_CONTEXT = "ZRK41-BASE-IDENTITY"
SALT_LABEL = b"nirv/zrk41/kdf-salt/1"
EXPANSION_LABEL = b"nirv/zrk41/kdf-expand"
GOLDEN = 0x9E3779B1
ED25519_LABEL = b"ed25519"
PEPPER_SALT = "nirv-pep-salt-%07d"
PEPPER_LABEL = "nirv-pep-info-%d"
KNOCK_SALT = "nirv-knock-word-s%07d-u%03d"
SESSION_SALT = "nirv-session-%07d-%03d"


def read_list(name):
    with open(os.path.join(ROOT, "src", "wordlists", "data", name + ".txt"), "rb") as f:
        return f.read().decode("ascii").split()


FIRST = read_list("firstname")
LAST = read_list("lastname")
FP = read_list("fingerprint")
assert (len(FIRST), len(LAST), len(FP)) == (9000, 9000, 2048)


def argon2id(password, salt, t, m_kib, lanes, out):
    return hash_secret_raw(password, salt, time_cost=t, memory_cost=m_kib, parallelism=lanes,
                           hash_len=out, type=Type.ID, version=19)


def hkdf_sha256(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


# --- master mnemonic ---

def mnemonic(secret, passphrase, word_count=9, index=0, context=BASE_CONTEXT):
    s = unicodedata.normalize("NFKD", secret)
    p = unicodedata.normalize("NFKD", passphrase)
    salt_text = "|".join([FIXED_SALT, s, str(word_count), context, p, str(index)])
    dsalt = hkdf_sha256(salt_text.encode("utf-8"), None, SALT_LABEL, 32)
    ent = argon2id((s + p).encode("utf-8"), dsalt, 8, 262144, 4, 64)
    if index > 0:
        cur = ent
        keep = min(32, len(ent))
        for r in range(index):
            cur = hashlib.sha256(cur + r.to_bytes(4, "big")).digest()[:keep]
        ent = cur
    expanded = hkdf_sha256(ent, dsalt, EXPANSION_LABEL, 4 * word_count)
    words = []
    for i in range(word_count):
        v = int.from_bytes(expanded[4 * i:4 * i + 4], "big")
        v ^= (i * GOLDEN) & 0xFFFFFFFF
        words.append(FP[v % len(FP)])
    return " ".join(words), dsalt


# --- identities ---

def seed64(words, index):
    return hashlib.sha3_512((" ".join(words) + "|" + str(index)).encode("utf-8")).digest()


def identity(words, index):
    h = seed64(words, index)

    def pick(k, lst):
        return lst[int.from_bytes(h[2 * k:2 * k + 2], "big") % len(lst)]

    if index < 1000:
        first, last = pick(0, FIRST), pick(1, LAST)
        p = [pick(k, FP) for k in range(2, 7)]
        return {
            "identity_index": index,
            "first_name": first,
            "last_name": last,
            "full_name": first + "." + last,
            "user_identity": "%s.%s:%s-%s.kivo" % (first.lower(), last.lower(), p[0], p[1]),
            "fingerprint": "-".join(p[:2]),
            "full_fp": "-".join(p),
            "mode": "zrk41",
        }
    a = [pick(k, FP) for k in range(0, 4)]
    b = [pick(k, FP) for k in range(4, 10)]
    return {
        "identity_index": index,
        "first_name": a[0] + "-" + a[1],
        "last_name": a[2] + "-" + a[3],
        "full_name": "%s-%s.%s-%s" % tuple(a),
        "user_identity": "%s-%s.%s-%s.kivo" % tuple(a),
        "fingerprint": "-".join(b[:4]),
        "full_fp": "-".join(b),
        "mode": "zrk41",
    }


# --- server keys, pepper, knock values, session keys ---

def server_keys(words, server_index):
    s = seed64(words, server_index)
    ed_seed = hashlib.sha3_256(s[32:64] + ED25519_LABEL).digest()
    pub = Ed25519PrivateKey.from_private_bytes(ed_seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return {
        "key_seed": s.hex(),
        "dilithium_seed": s[:32].hex(),
        "ed25519_seed": ed_seed.hex(),
        "ed25519_private": (ed_seed + pub).hex(),
        "ed25519_public": pub.hex(),
    }


def pepper(words, server_index):
    salt = (PEPPER_SALT % server_index).encode("ascii")
    k = argon2id(" ".join(words).encode("utf-8"), salt, 1, 65536, 4, 64)
    return hashlib.sha3_512(k + (PEPPER_LABEL % server_index).encode("ascii")).digest()[:32]


def knock_words(words, server_index, user_index, n=12):
    salt = (KNOCK_SALT % (server_index, user_index)).encode("ascii")
    key = argon2id(" ".join(words).encode("utf-8"), salt, 1, 65536, 4, 64)
    out = []
    for i in range(n):
        d = hashlib.sha3_512(key + str(i).encode("ascii")).digest()
        out.append(FP[int.from_bytes(d[:4], "big") % 2048])
    return out


def session_keys(words, server_index, user_index):
    salt = (SESSION_SALT % (server_index, user_index)).encode("ascii")
    k = argon2id(" ".join(words).encode("utf-8"), salt, 1, 65536, 4, 64)
    return k[:32].hex(), k[32:].hex()


PAIRS = [
    ("correct horse battery staple", ""),
    ("Tr0ub4dor&3-master", "orbital lantern"),
    # Composed and compatibility characters: NFKD changes every field.
    ("Ｐässwörd-ﬁ①２３", "Ǆemal ﬀ café"),
]

FIXED_MNEMONIC = "legal winner thank year wave sausage worth useful legal"


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "data", "golden")
    os.makedirs(out_dir, exist_ok=True)

    mnemonics = []
    for secret, passphrase in PAIRS:
        m, dsalt = mnemonic(secret, passphrase)
        mnemonics.append({"secret": secret, "passphrase": passphrase,
                          "derivation_salt": dsalt.hex(), "mnemonic": m})
    # Another context, word count and a positive index exercise the stretching.
    secret, passphrase = PAIRS[1]
    m, dsalt = mnemonic(secret, passphrase, word_count=12, index=3, context="NIRV-TEST-CONTEXT")
    with_context = {"secret": secret, "passphrase": passphrase, "word_count": 12, "index": 3,
                    "context": "NIRV-TEST-CONTEXT", "derivation_salt": dsalt.hex(),
                    "mnemonic": m}

    words = FIXED_MNEMONIC.split()
    assert all(w in FP for w in words)
    pep = pepper(words, 1000)
    kw = knock_words(words, 1000, 7)
    c2s, s2c = session_keys(words, 1000, 7)
    chain = {
        "mnemonic": FIXED_MNEMONIC,
        "identities": [identity(words, i) for i in (1000, 5, 999, 0, -1, 9999999)],
        "server_index": 1000,
        "server_keys": server_keys(words, 1000),
        "pepper": pep.hex(),
        "user_index": 7,
        "knock_words": kw,
        "knock_values": [hmac.new(pep, w.encode("utf-8"), hashlib.sha256).hexdigest() for w in kw],
        "session_keys": {"client_to_server": c2s, "server_to_client": s2c},
    }

    with open(os.path.join(out_dir, "mnemonics.json"), "w", encoding="utf-8") as f:
        json.dump({"pairs": mnemonics, "with_context": with_context}, f, ensure_ascii=False,
                  indent=2)
        f.write("\n")
    with open(os.path.join(out_dir, "chain.json"), "w", encoding="utf-8") as f:
        json.dump(chain, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
