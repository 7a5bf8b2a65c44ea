#!/usr/bin/python3
# Independent HMAC-SHA256 values for the knock tests, computed with Python's
# hmac module from the pepper of tests/data/golden/chain.json.
# Run: /usr/bin/python3 tests/data/knock/make_vectors.py > tests/data/knock/vectors.json
import hashlib
import hmac
import json
import os

here = os.path.dirname(os.path.abspath(__file__))
chain = json.load(open(os.path.join(here, "..", "golden", "chain.json")))
pepper = bytes.fromhex(chain["pepper"])
other = bytes(range(32))


def mac(key, data):
    return hmac.new(key, data, hashlib.sha256).hexdigest()


values = chain["knock_values"]
print(json.dumps({
    "pepper": pepper.hex(),
    "hmac_empty": mac(pepper, b""),
    "other_pepper": other.hex(),
    "other_hmac_empty": mac(other, b""),
}, indent=2))
