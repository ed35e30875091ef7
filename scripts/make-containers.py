#!/usr/bin/env python3
# Writes a one-page test PDF whose catalog names one large container, for
# timing the questions whose cost follows a container's length.  Standard
# library only; the output path is given and never belongs to the
# repository.
#
#     make-containers.py OUTPUT --kind array|dict|collidingdict|damaged [--count N] [--paths FILE]
#
#   array  the catalog's /Extra is one array of N numbers (two bytes each:
#          a digit and a space), asked for its last element;
#   dict   the catalog's /Extra is one dictionary of N keys (/K0 .. /KN-1),
#          each with a number, asked for every key by name;
#   collidingdict  the same with N keys /k... that a fixed hash (FNV-1a,
#          its high bits scaled to the slots) sends to the first eighth of
#          the slots of a name index of N keys, so that they share one run.
#   damaged the same with every key holding a NUL byte (/K0#00 ..) and
#          every eighth value a nested dictionary whose last key has no
#          value, asked for every key by name (#00 in the path).
#
# With --paths the questions are written to FILE, one a line, for the
# example host's -f: the last element of the array, or every key of the
# dictionary in an order shuffled with a fixed seed.
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pdfwriter import PdfWriter  # noqa: E402


def names_in_one_run(n):
    # a name index of n keys has n + n / 4 + 1 slots
    nslots = n + n // 4 + 1
    out, i = [], 0
    while len(out) < n:
        key = b"k%d" % i
        h = 0xCBF29CE484222325
        for c in key:
            h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
        h ^= h >> 29
        if ((h >> 32) * nslots) >> 32 < nslots // 8:
            out.append(key)
        i += 1
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--kind", choices=("array", "dict", "collidingdict", "damaged"), required=True)
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--paths")
    args = ap.parse_args()
    if args.count < 1:
        ap.error("--count must be positive")
    n = args.count

    if args.kind == "array":
        tens = b"0 1 2 3 4 5 6 7 8 9 "
        body = b"[" + tens * (n // 10) + tens[:2 * (n % 10)] + b"]"
        paths = ["/Root/Extra[%d]" % (n - 1)]
    elif args.kind == "dict":
        body = b"<<" + b"".join(b"/K%d %d\n" % (i, i) for i in range(n)) + b">>"
        keys = list(range(n))
        random.Random(n).shuffle(keys)
        paths = ["/Root/Extra/K%d" % i for i in keys]
    elif args.kind == "collidingdict":
        names = names_in_one_run(n)
        body = b"<<" + b"".join(b"/%s %d\n" % (k, i) for i, k in enumerate(names)) + b">>"
        random.Random(n).shuffle(names)
        paths = ["/Root/Extra/" + k.decode() for k in names]
    else:
        body = b"<<" + b"".join(
            (b"/K%d#00 << /a %d /Z >>\n" if i % 8 == 7 else b"/K%d#00 %d\n") % (i, i) for i in range(n)) + b">>"
        keys = list(range(n))
        random.Random(n).shuffle(keys)
        paths = ["/Root/Extra/K%d#00" % i for i in keys]

    w = PdfWriter()
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R /Extra 4 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    w.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>")
    w.obj(4, body)
    w.write(args.output)
    if args.paths:
        with open(args.paths, "w") as out:
            out.write("".join(p + "\n" for p in paths))


if __name__ == "__main__":
    main()
