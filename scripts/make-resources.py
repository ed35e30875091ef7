#!/usr/bin/env python3
# Writes a one-page test PDF whose page uses N resources of one kind, for
# timing the page questions whose work grows with the resources: the
# transparency walk over the resource dictionaries, the page's resource
# lists, and a form without /Resources drawn many times.  Standard library
# only; the output path is given and never belongs to the repository.
#
#     make-resources.py OUTPUT --kind KIND [--count N]
#
# Kinds (each resource is named and used once by the page's content):
#   images   N image XObjects (1x1 gray, each an object of its own)
#   gstates  N graphics states, direct dictionaries in /ExtGState
#   fonts    N Type1 fonts, each an object of its own
#   formdo   N graphics states used by one form that has no /Resources,
#            drawn N times by the page (the form finds them in the page's)
import argparse

KINDS = ("images", "gstates", "fonts", "formdo")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--kind", choices=KINDS, required=True)
    ap.add_argument("--count", type=int, default=4000)
    args = ap.parse_args()
    if args.count < 1:
        ap.error("--count must be positive")

    n = args.count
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

    def stream(num, dict_extra, data):
        obj(num, b"<< /Length %d%s >>\nstream\n%s\nendstream" % (len(data), dict_extra, data))

    # objects: 1 catalog, 2 pages tree, 3 page, 4 page content, 5 form,
    # then the resources that are objects of their own
    first = 6
    nextnum = first
    gstates = b" ".join(b"/G%d << /Type /ExtGState /CA 1 /ca 1 /BM /Normal >>" % i for i in range(n))
    if args.kind == "images":
        resources = b"/XObject << %s >>" % b" ".join(b"/Im%d %d 0 R" % (i, first + i) for i in range(n))
        content = b"".join(b"q 1 0 0 1 %d 0 cm /Im%d Do Q\n" % (i % 500, i) for i in range(n))
        nextnum = first + n
    elif args.kind == "gstates":
        resources = b"/ExtGState << %s >>" % gstates
        content = b"".join(b"/G%d gs 0 0 m %d 10 l S\n" % (i, i % 500) for i in range(n))
    elif args.kind == "fonts":
        resources = b"/Font << %s >>" % b" ".join(b"/F%d %d 0 R" % (i, first + i) for i in range(n))
        content = b"".join(b"BT /F%d 10 Tf 20 %d Td (%d) Tj ET\n" % (i, 20 + i % 700, i) for i in range(n))
        nextnum = first + n
    else:
        resources = b"/ExtGState << %s >> /XObject << /Fm0 5 0 R >>" % gstates
        content = b"/Fm0 Do\n" * n

    emit(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << %s >> >>"
        % resources)
    stream(4, b"", content)
    form = b"".join(b"/G%d gs\n" % i for i in range(n)) if args.kind == "formdo" else b""
    stream(5, b" /Type /XObject /Subtype /Form /BBox [0 0 100 100]", form)
    for i in range(nextnum - first):
        if args.kind == "images":
            stream(first + i, b" /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray"
                              b" /BitsPerComponent 8", b"\x80")
        else:
            obj(first + i, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")

    size = nextnum
    xref = pos
    emit(b"xref\n0 %d\n0000000000 65535 f \n" % size)
    emit(b"".join(b"%010d 00000 n \n" % offsets[i] for i in range(1, size)))
    emit(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref))
    with open(args.output, "wb") as out:
        out.write(b"".join(parts))


if __name__ == "__main__":
    main()
