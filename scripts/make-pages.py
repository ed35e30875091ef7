#!/usr/bin/env python3
# Writes a test PDF of N pages, all kids of one Pages node, for timing the
# page lookups and the destination pages of bookmarks.  Standard library
# only; the output path is given and never belongs to the repository.
#
#     make-pages.py OUTPUT [--pages N] [--bookmarks M]
#
# --pages N (default 100000): a flat page tree of N pages, each a width of
# its own (100 + i % 500), so that an answer tells which page was found.
# --bookmarks M (default 0): an outline of M items, each the only child of
# the one before (a chain M levels deep); item k's destination is page
# N - 1 - k * N / M, so that the first item points at the last page.
import argparse
import sys

# the shared writer beside this script leaves no compiled cache in the sources
sys.dont_write_bytecode = True
from pdfwriter import PdfWriter  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--pages", type=int, default=100000)
    ap.add_argument("--bookmarks", type=int, default=0)
    args = ap.parse_args()
    if args.pages < 1 or args.bookmarks < 0:
        ap.error("--pages must be positive and --bookmarks not negative")

    n, m = args.pages, args.bookmarks
    first_item = 4  # objects: 1 catalog, 2 page-tree root, 3 outline, then items, then pages
    first_page = first_item + m
    w = PdfWriter()
    outlines = b" /Outlines 3 0 R" if m else b""
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R%s >>" % outlines)
    kids = b" ".join(b"%d 0 R" % (first_page + i) for i in range(n))
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d /MediaBox [0 0 612 792] >>" % (kids, n))
    if m:
        w.obj(3, b"<< /Type /Outlines /First %d 0 R /Last %d 0 R /Count %d >>" % (first_item, first_item, m))
    for k in range(m):
        num = first_item + k
        parent = 3 if k == 0 else num - 1
        child = b" /First %d 0 R /Last %d 0 R /Count %d" % (num + 1, num + 1, m - k - 1) if k + 1 < m else b""
        page = first_page + n - 1 - k * n // m
        w.obj(num, b"<< /Title (Item %d) /Parent %d 0 R%s /Dest [%d 0 R /Fit] >>" % (k, parent, child, page))
    for i in range(n):
        w.obj(first_page + i, b"<< /Type /Page /Parent 2 0 R /CropBox [0 0 %d 700] >>" % (100 + i % 500))
    w.write(args.output)


if __name__ == "__main__":
    main()
