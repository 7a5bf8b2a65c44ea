#!/usr/bin/python3
"""Deterministic generator of the two built-in name lists.

Writes src/wordlists/data/firstname.txt and lastname.txt: 9000 invented
names each, one per line (LF after every line), ascending byte order, no
duplicates. First names have 5 to 7 letters, last names 6 to 9, each a
capital followed by lower-case letters. The first and last rows are fixed.

The randomness is SHA-256 in counter mode over a fixed label, so the output
depends on nothing but this file. The lists are part of the derivation
format: once committed they must never be regenerated with other settings.

Usage: tools/wordlists/gen_names.py [output-dir]
"""

import hashlib
import os
import sys

COUNT = 9000

ONSETS = ["b", "br", "c", "ch", "cl", "d", "dr", "f", "fl", "g", "gr", "h", "j",
          "k", "kr", "l", "m", "n", "p", "pr", "qu", "r", "s", "sh", "sk", "st",
          "t", "th", "tr", "v", "w", "y", "z", ""]
VOWELS = ["a", "e", "i", "o", "u", "a", "e", "i", "o", "ai", "ea", "ie", "ou",
          "y", "au", "oa"]
CODAS = ["", "", "", "n", "r", "l", "s", "m", "th", "nd", "rk", "x", "st", "v",
         "ck", "ll", "rn"]
ENDINGS_FIRST = ["", "a", "o", "el", "in", "is", "an", "ey", "ia", "us", "on"]
ENDINGS_LAST = ["", "son", "ford", "wood", "er", "ley", "ton", "ham", "well",
                "ing", "man", "by", "ful", "ard", "ick"]


class Stream:
    """SHA-256 counter-mode byte stream."""

    def __init__(self, label):
        self.label = label.encode("ascii")
        self.counter = 0
        self.buf = b""

    def below(self, n):
        while True:
            if len(self.buf) < 4:
                block = hashlib.sha256(self.label + self.counter.to_bytes(8, "big")).digest()
                self.counter += 1
                self.buf += block
            v = int.from_bytes(self.buf[:4], "big")
            self.buf = self.buf[4:]
            limit = (1 << 32) - ((1 << 32) % n)
            if v < limit:
                return v % n

    def pick(self, seq):
        return seq[self.below(len(seq))]


def make_name(rng, endings):
    syllables = 1 + rng.below(3)
    parts = []
    for _ in range(syllables):
        parts.append(rng.pick(ONSETS) + rng.pick(VOWELS) + rng.pick(CODAS))
    parts.append(rng.pick(endings))
    word = "".join(parts)
    return word[:1].upper() + word[1:]


def generate(label, endings, lo_len, hi_len, head, tail):
    rng = Stream(label)
    fixed = set(head) | {tail}
    names = set()
    need = COUNT - len(fixed)
    while len(names) < need:
        name = make_name(rng, endings)
        if not (lo_len <= len(name) <= hi_len):
            continue
        if not (name[0].isupper() and name[1:].islower() and name.isalpha() and name.isascii()):
            continue
        if name in fixed or not (head[-1] < name < tail):
            continue
        names.add(name)
    rows = sorted(names | fixed)
    assert len(rows) == COUNT and rows[:len(head)] == head and rows[-1] == tail
    return rows


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "wordlists", "data")
    first = generate("nirv-wordlists/firstname/1", ENDINGS_FIRST, 5, 7,
                     ["Aaazure", "Aarimor", "Aarmor"], "Zyoay")
    last = generate("nirv-wordlists/lastname/1", ENDINGS_LAST, 6, 9,
                    ["Aairliked", "Aangel", "Aantilion"], "Zwordful")
    for name, rows in (("firstname.txt", first), ("lastname.txt", last)):
        with open(os.path.join(out, name), "w", encoding="ascii", newline="\n") as f:
            f.write("".join(r + "\n" for r in rows))


if __name__ == "__main__":
    main()
