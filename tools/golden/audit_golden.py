#!/usr/bin/env python3
"""Golden chain record for the audit logger's JSON form and hash.

Builds one chain record whose field values hold every byte class the JSON
form treats specially, serialises it the way Go's encoding/json does
(compact; "<", ">", "&", U+2028, U+2029 escaped; each byte that does not
start valid UTF-8 written as \\ufffd) using only the Python standard
library, and writes the inputs, the expected bytes, the SHA3-256 hash and
an HMAC-SHA3-256 integrity value to tests/data/audit/golden_entry.json.

Deterministic: run it again and the output file does not change.
"""
import hashlib
import hmac
import json
import os
import sys

# Field values as raw bytes (keys are plain ASCII).
FIELDS = {
    "html": b"<script>&amp;</script>",
    "separators": "a\u2028b\u2029c".encode("utf-8"),
    "controls": b"\x00\x01\x07\x08\x0c\n\r\t\x1b\x1f end",
    "quote": b'say "hi" \\ back',
    "invalid": b"\xff x \xc0\xaf y \xe2\x82 z \xed\xa0\x80 w \xf4\x90\x80\x80 v \x80",
    "del": b"rub\x7fout",
    "replacement": "genuine \ufffd here".encode("utf-8"),
    "unicode": "gr\u00fc\u00df \u4e16\u754c \U0001f510".encode("utf-8"),
    # Byte order, not code point order, decides between these keys.
    "Zeta": b"upper case sorts first",
    "\u00e9t\u00e9".encode("utf-8").decode("utf-8"): b"non-ASCII key sorts last",
}

ENTRY = {
    "timestamp": "2026-03-09T14:03:07.0123+01:00",
    "event_type": "KNOCK",
    "severity": "ERROR",
    "trace_id": "00112233445566778899aabbccddeeff",
    "session_id": "1773061387012300000",
}
PREV_HASH = "3f9a0c1d" + "ab" * 28
CHAIN_TIME = 1773061387012345678
HMAC_KEY = bytes(range(32))


def go_string(raw: bytes) -> str:
    """Go encoding/json's quoted form of raw bytes, as text."""
    # surrogateescape maps each byte that is not part of valid UTF-8 to its
    # own lone surrogate; json.dumps leaves those alone, and they become
    # \ufffd below, one per byte, as Go writes them.
    text = raw.decode("utf-8", "surrogateescape")
    out = json.dumps(text, ensure_ascii=False)
    fixed = []
    for ch in out:
        if 0xDC80 <= ord(ch) <= 0xDCFF:
            fixed.append("\\ufffd")
        elif ch == "<":
            fixed.append("\\u003c")
        elif ch == ">":
            fixed.append("\\u003e")
        elif ch == "&":
            fixed.append("\\u0026")
        elif ch == "\u2028":
            fixed.append("\\u2028")
        elif ch == "\u2029":
            fixed.append("\\u2029")
        else:
            fixed.append(ch)
    return "".join(fixed)


def record(hash_value: str) -> bytes:
    keys = sorted(FIELDS, key=lambda k: k.encode("utf-8"))
    fields = "{" + ",".join(go_string(k.encode()) + ":" + go_string(FIELDS[k]) for k in keys) + "}"
    entry = (
        '{"timestamp":' + go_string(ENTRY["timestamp"].encode())
        + ',"event_type":' + go_string(ENTRY["event_type"].encode())
        + ',"severity":' + go_string(ENTRY["severity"].encode())
        + ',"fields":' + fields
        + ',"trace_id":' + go_string(ENTRY["trace_id"].encode())
        + ',"session_id":' + go_string(ENTRY["session_id"].encode())
        + "}"
    )
    text = (
        '{"entry":' + entry
        + ',"prev_hash":' + go_string(PREV_HASH.encode())
        + ',"hash":' + go_string(hash_value.encode())
        + ',"chain_time":' + str(CHAIN_TIME)
        + "}"
    )
    return text.encode("utf-8")


def main() -> int:
    blank = record("")
    digest = hashlib.sha3_256(blank).hexdigest()
    line = record(digest) + b"\n"
    # Cross-check: the final line parses back to the inputs (invalid bytes
    # aside, which come back as U+FFFD).
    parsed = json.loads(line)
    assert parsed["hash"] == digest and parsed["prev_hash"] == PREV_HASH
    assert parsed["entry"]["fields"]["html"] == FIELDS["html"].decode()
    mac = hmac.new(HMAC_KEY, line, hashlib.sha3_256).hexdigest()
    data = {
        "entry": dict(ENTRY),
        "fields_hex": {k: v.hex() for k, v in FIELDS.items()},
        "prev_hash": PREV_HASH,
        "chain_time": CHAIN_TIME,
        "hashed_bytes_hex": blank.hex(),
        "hash": digest,
        "line_hex": line.hex(),
        "hmac_key_hex": HMAC_KEY.hex(),
        "integrity_hmac": mac,
    }
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "..", "tests", "data", "audit", "golden_entry.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, sort_keys=True, ensure_ascii=True)
        f.write("\n")
    print(blank.decode("utf-8"))
    print(digest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
