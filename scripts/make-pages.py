#!/usr/bin/env python3
# Writes a test PDF of N pages for timing the page lookups and the
# destination pages of bookmarks.  Standard library only; the output path
# is given and never belongs to the repository.
#
#     make-pages.py OUTPUT [--pages N] [--chain D] [--bookmarks M] [--junk] [--inplace] [--inplace-every K]
#                          [--entries E] [--contents] [--objects M]
#     make-pages.py OUTPUT --nested D
#
# --pages N (default 100000): N pages, each a width of its own
# (100 + i % 500), so that an answer tells which page was found.
# --chain D (default 1): the page tree is a chain of D Pages nodes, each
# holding its share of the pages in order and then the next node, so that
# the last pages lie D levels deep; 1 gives a flat tree (one Pages node
# with N kids).
# --bookmarks M (default 0): an outline of M top-level items; item k's
# destination is page N - 1 - k * N / M, so that the first item points at
# the last page.
# --junk: every kid in /Kids is preceded by junk (an integer and a string),
# which the readers skip.
# --inplace: every kid in /Kids is preceded by a page written in place (a
# dictionary, no object), a page of its own (50 wide): the tree has 2N
# pages, every other one of them written in place.
# --inplace-every K: the same before every K-th kid only (the first, the
# K+1-th...): N + ceil(N / K) pages; 1 is --inplace.
# --entries E (default 0): the first page carries E more entries
# (/K0 0 ... /K<E-1> E-1).
# --contents: every page has a small content stream of its own, written
# after the page (the objects after the pages, one per page).
# --objects M (default 0): M small objects more, numbered after all others
# and named by the catalog's /BenchObjects array, so that the table has M
# entries more than the page tree needs and a copy writes them all.
# --nested D: the root's only kid is a Pages node written in place, each
# such node holding the next, D of them, and the last one a page written
# in place whose /Data array holds 100 D numbers: the depth and the bytes
# below each level grow together (the other options are not used).
import argparse
import sys

# the shared writer beside this script leaves no compiled cache in the sources
sys.dont_write_bytecode = True
from pdfwriter import PdfWriter  # noqa: E402


def write_nested(output, depth):
    data = b" ".join(b"%d" % i for i in range(100 * depth))
    kid = b"<< /Type /Page /MediaBox [0 0 300 400] /Data [%s] >>" % data
    for _ in range(depth):
        kid = b"<< /Type /Pages /Count 1 /Kids [%s] >>" % kid
    w = PdfWriter()
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Count 1 /Kids [%s] >>" % kid)
    w.write(output)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--pages", type=int, default=100000)
    ap.add_argument("--bookmarks", type=int, default=0)
    ap.add_argument("--chain", type=int, default=1)
    ap.add_argument("--junk", action="store_true")
    ap.add_argument("--inplace", action="store_true")
    ap.add_argument("--inplace-every", type=int, default=0)
    ap.add_argument("--entries", type=int, default=0)
    ap.add_argument("--contents", action="store_true")
    ap.add_argument("--nested", type=int, default=0)
    ap.add_argument("--objects", type=int, default=0)
    args = ap.parse_args()
    if args.nested > 0:
        write_nested(args.output, args.nested)
        return
    if (args.pages < 1 or args.bookmarks < 0 or args.entries < 0 or args.inplace_every < 0 or args.objects < 0
            or not 1 <= args.chain <= args.pages):
        ap.error("--pages must be positive, --chain from 1 to the page count, --bookmarks, --entries, "
                 "--inplace-every and --objects not negative")
    every = 1 if args.inplace else args.inplace_every

    n, m, d = args.pages, args.bookmarks, args.chain
    # objects: 1 catalog, 2 outline, then the Pages nodes, the items, the pages
    first_node = 3
    first_item = first_node + d
    first_page = first_item + m
    first_content = first_page + n
    first_object = first_content + (n if args.contents else 0)
    w = PdfWriter()
    outlines = b" /Outlines 2 0 R" if m else b""
    objects = b""
    if args.objects:
        objects = b" /BenchObjects [%s]" % b" ".join(b"%d 0 R" % (first_object + i) for i in range(args.objects))
    w.obj(1, b"<< /Type /Catalog /Pages %d 0 R%s%s >>" % (first_node, outlines, objects))
    for k in range(d):
        lo, hi = k * n // d, (k + 1) * n // d
        junk = b"%d (x) " % k if args.junk else b""
        inplace = b"<< /Type /Page /CropBox [0 0 50 50] >> "
        kids = [junk + (inplace if every and i % every == 0 else b"") + b"%d 0 R" % (first_page + i)
                for i in range(lo, hi)]
        if k + 1 < d:
            kids.append(b"%d 0 R" % (first_node + k + 1))
        parent = b" /Parent %d 0 R" % (first_node + k - 1) if k else b" /MediaBox [0 0 612 792]"
        # the pages below: the referenced ones and a page in place before
        # every every-th
        count = (n - lo) + ((n - 1) // every - (lo - 1) // every if every else 0)
        w.obj(first_node + k, b"<< /Type /Pages%s /Kids [%s] /Count %d >>" % (parent, b" ".join(kids), count))
    if m:
        w.obj(2, b"<< /Type /Outlines /First %d 0 R /Last %d 0 R /Count %d >>" % (first_item, first_item + m - 1, m))
    for k in range(m):
        num = first_item + k
        prev = b" /Prev %d 0 R" % (num - 1) if k else b""
        nxt = b" /Next %d 0 R" % (num + 1) if k + 1 < m else b""
        page = first_page + n - 1 - k * n // m
        w.obj(num, b"<< /Title (Item %d) /Parent 2 0 R%s%s /Dest [%d 0 R /Fit] >>" % (k, prev, nxt, page))
    for k in range(d):
        for i in range(k * n // d, (k + 1) * n // d):
            extra = b"".join(b" /K%d %d" % (e, e) for e in range(args.entries)) if i == 0 else b""
            if args.contents:
                extra += b" /Contents %d 0 R" % (first_content + i)
            w.obj(first_page + i, b"<< /Type /Page /Parent %d 0 R /CropBox [0 0 %d 700]%s >>"
                  % (first_node + k, 100 + i % 500, extra))
            if args.contents:
                w.stream(first_content + i, b"", b"0 0 1 rg 10 10 %d 20 re f" % (10 + i % 80))
    for i in range(args.objects):
        w.obj(first_object + i, b"[%d]" % i)
    w.write(args.output)


if __name__ == "__main__":
    main()
