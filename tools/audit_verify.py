#!/usr/bin/env python3
"""Verify an audit directory of nirv-server, independently of the daemon.

Checks, using only the Python standard library:
  - every chain line's "hash" is the SHA3-256 of the line with that value
    replaced by "" (the bytes are blanked in place, not re-serialised);
  - every "prev_hash" equals the "hash" of the line before it; a chain
    starts with "0", and a new chain may start with "0" only at the start of
    a chain file (files set aside by the retention pass come first, oldest
    first, then "audit.chain");
  - line n of "audit.integrity" is "<RFC 3339 time> <hex>" where <hex> is the
    HMAC-SHA3-256, under ".hmac_key", of chain line n including its LF;
  - the audit log (default "audit.log", if present) holds the same lines as
    the current "audit.chain" (only checked when neither was set aside).
Side files "<file>.torn-*" hold what the daemon moved out of the files at
start-up (a torn line, or a record a stop left unattested); they are not
verified, only listed.

Usage: audit_verify.py [--log-file NAME] [--quiet] DIRECTORY
Exit status 0 when everything verifies, 1 on the first class of failure
(all failures are listed), 2 on a usage error.
"""
import argparse
import glob
import hashlib
import hmac
import json
import os
import re
import sys

HASH_RE = re.compile(rb',"hash":"([0-9a-f]{64})","chain_time":(-?[0-9]+)\}$')
INTEGRITY_RE = re.compile(rb"^(\S+) ([0-9a-f]{64})$")


def read_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        return data.split(b"\n"), False
    return data.split(b"\n")[:-1], True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("directory")
    ap.add_argument("--log-file", default="audit.log")
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()
    d = args.directory
    errors = []

    # "audit.chain.torn-*" holds what start-up moved aside, not chain records.
    chain_files = sorted(p for p in glob.glob(os.path.join(d, "audit.chain.*"))
                         if ".torn-" not in os.path.basename(p))
    current = os.path.join(d, "audit.chain")
    if os.path.exists(current):
        chain_files.append(current)
    if not chain_files:
        print("no chain file in %s" % d, file=sys.stderr)
        return 1

    all_lines = []  # (where, bytes) in integrity order
    last_of_previous = None
    for path in chain_files:
        lines, complete = read_lines(path)
        if not complete:
            errors.append("%s: last line has no LF" % path)
        prev = None
        for i, line in enumerate(lines, 1):
            where = "%s:%d" % (os.path.basename(path), i)
            all_lines.append((where, line))
            m = HASH_RE.search(line)
            if not m:
                errors.append("%s: no hash field at the end of the line" % where)
                prev = None
                continue
            blanked = line[: m.start()] + b',"hash":"","chain_time":' + m.group(2) + b"}"
            if hashlib.sha3_256(blanked).hexdigest().encode() != m.group(1):
                errors.append("%s: hash does not match the record" % where)
            try:
                rec = json.loads(line)
            except ValueError as e:
                errors.append("%s: not JSON: %s" % (where, e))
                prev = None
                continue
            ph = rec.get("prev_hash")
            if prev is None and i == 1:
                ok = ph == "0" or (path != chain_files[0] and ph == last_of_previous)
            else:
                ok = ph == prev
            if not ok:
                errors.append("%s: prev_hash %r does not link to the previous record" % (where, ph))
            prev = m.group(1).decode()
        last_of_previous = prev

    key_path = os.path.join(d, ".hmac_key")
    try:
        with open(key_path, "rb") as f:
            key = f.read()
    except OSError as e:
        errors.append("cannot read %s: %s" % (key_path, e))
        key = None
    if key is not None:
        ilines, complete = read_lines(os.path.join(d, "audit.integrity"))
        if not complete:
            errors.append("audit.integrity: last line has no LF")
        if len(ilines) != len(all_lines):
            errors.append("audit.integrity has %d lines, the chain files %d"
                          % (len(ilines), len(all_lines)))
        for n, (iline, (where, line)) in enumerate(zip(ilines, all_lines), 1):
            m = INTEGRITY_RE.match(iline)
            if not m:
                errors.append("audit.integrity:%d: malformed" % n)
                continue
            mac = hmac.new(key, line + b"\n", hashlib.sha3_256).hexdigest().encode()
            if not hmac.compare_digest(mac, m.group(2)):
                errors.append("audit.integrity:%d: HMAC does not match %s" % (n, where))

    log_path = os.path.join(d, args.log_file)
    if len(chain_files) == 1 and os.path.exists(log_path) and os.path.exists(current):
        with open(log_path, "rb") as f, open(current, "rb") as g:
            if f.read() != g.read():
                errors.append("%s differs from audit.chain" % args.log_file)

    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    if not args.quiet:
        print("OK: %d records in %d chain file(s)" % (len(all_lines), len(chain_files)))
        for p in sorted(glob.glob(os.path.join(d, "*.torn-*"))):
            print("moved aside at start-up, not verified: %s" % os.path.basename(p))
    return 0


if __name__ == "__main__":
    sys.exit(main())
