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


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--annots", type=int, default=32768)
    args = ap.parse_args()
    if args.annots < 1:
        ap.error("--annots must be positive")

    n = args.annots
    first = 4  # objects: 1 catalog, 2 pages tree, 3 page, then the annotations
    offsets = {}
    parts = []
    pos = 0

    def emit(data):
        nonlocal pos
        parts.append(data)
        pos += len(data)

    def obj(num, body):
        offsets[num] = pos
        emit(b"%d 0 obj\n%s\nendobj\n" % (num, body))

    emit(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    refs = b" ".join(b"%d 0 R" % (first + i) for i in range(n))
    obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [%s] >>" % refs)
    for i in range(n):
        x, y = 20 + (i % 50) * 11, 20 + (i // 50) % 70 * 11
        obj(first + i, b"<< /Type /Annot /Subtype /Link /Rect [%d %d %d %d] /Border [0 0 0]"
                       b" /A << /S /URI /URI (https://example.org/%d) >> >>" % (x, y, x + 10, y + 10, i))

    size = first + n
    xref = pos
    emit(b"xref\n0 %d\n0000000000 65535 f \n" % size)
    emit(b"".join(b"%010d 00000 n \n" % offsets[i] for i in range(1, size)))
    emit(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref))
    with open(args.output, "wb") as out:
        out.write(b"".join(parts))


if __name__ == "__main__":
    main()
