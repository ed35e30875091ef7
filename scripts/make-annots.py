#!/usr/bin/env python3
# Writes a one-page test PDF with N link annotations, each an object of its
# own listed in the page's /Annots array, for timing the page queries that
# look at every annotation.  Standard library only; the output path is given
# and never belongs to the repository.
#
#     make-annots.py OUTPUT [--annots N]
#
# The default of 32768 annotations gives a file of about 5.5 MB.
import argparse
import sys

# the shared writer beside this script leaves no compiled cache in the sources
sys.dont_write_bytecode = True
from pdfwriter import PdfWriter  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--annots", type=int, default=32768)
    args = ap.parse_args()
    if args.annots < 1:
        ap.error("--annots must be positive")

    n = args.annots
    first = 4  # objects: 1 catalog, 2 pages tree, 3 page, then the annotations
    w = PdfWriter()
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    refs = b" ".join(b"%d 0 R" % (first + i) for i in range(n))
    w.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [%s] >>" % refs)
    for i in range(n):
        x, y = 20 + (i % 50) * 11, 20 + (i // 50) % 70 * 11
        w.obj(first + i, b"<< /Type /Annot /Subtype /Link /Rect [%d %d %d %d] /Border [0 0 0]"
                         b" /A << /S /URI /URI (https://example.org/%d) >> >>" % (x, y, x + 10, y + 10, i))
    w.write(args.output)


if __name__ == "__main__":
    main()
