#!/usr/bin/env python3
# Writes a one-page test PDF whose catalog names one large container, for
# timing the questions whose cost follows a container's length.  Standard
# library only; the output path is given and never belongs to the
# repository.
#
#     make-containers.py OUTPUT --kind array|dict|damaged [--count N] [--paths FILE]
#
#   array  the catalog's /Extra is one array of N numbers (two bytes each:
#          a digit and a space), asked for its last element;
#   dict   the catalog's /Extra is one dictionary of N keys (/K0 .. /KN-1),
#          each with a number, asked for every key by name;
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


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--kind", choices=("array", "dict", "damaged"), required=True)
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
