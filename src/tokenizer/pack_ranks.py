#!/usr/bin/env python3
"""Packs one npm tiktoken encoder file into the tokenizer's binary table.

Input: {"pat_str", "special_tokens", "bpe_ranks"}, where bpe_ranks is lines of
"<marker> <first rank> <base64 token> ..." with consecutive ranks per line.
Output (little-endian u32s):
  magic "VTK1", rank count N, pattern length P, pattern bytes padded to 4,
  N + 1 byte offsets, token bytes.
Ranks that no line gives (the special tokens' slots) have empty tokens.
"""
import base64
import json
import struct
import sys


def main(src, dst):
    with open(src, "rb") as f:
        data = json.loads(f.read())
    tokens = {}
    for line in data["bpe_ranks"].split("\n"):
        if not line.strip():
            continue
        fields = line.split(" ")
        rank = int(fields[1])
        for b64 in fields[2:]:
            if rank in tokens:
                sys.exit(f"{src}: rank {rank} given twice")
            tokens[rank] = base64.b64decode(b64, validate=True)
            rank += 1
    n = max(tokens) + 1
    seen = set()
    for t in tokens.values():
        if t in seen:
            sys.exit(f"{src}: token {t!r} has two ranks")
        seen.add(t)
    pat = data["pat_str"].encode("utf-8")
    out = bytearray(b"VTK1")
    out += struct.pack("<II", n, len(pat))
    out += pat + b"\0" * (-len(pat) % 4)
    offsets, blob, pos = [], bytearray(), 0
    for r in range(n):
        offsets.append(pos)
        t = tokens.get(r, b"")
        blob += t
        pos += len(t)
    offsets.append(pos)
    out += struct.pack(f"<{n + 1}I", *offsets)
    out += blob
    with open(dst, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
