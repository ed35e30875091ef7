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
#   type0    N Type0 fonts, objects of their own, that share one descendant
#            font whose /W array holds 15000 widths ahead of its other keys
#   formdo   N graphics states used by one form that has no /Resources,
#            drawn N times by the page (the form finds them in the page's)
import argparse
import sys

# the shared writer beside this script leaves no compiled cache in the sources
sys.dont_write_bytecode = True
from pdfwriter import PdfWriter  # noqa: E402

KINDS = ("images", "gstates", "fonts", "type0", "formdo")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--kind", choices=KINDS, required=True)
    ap.add_argument("--count", type=int, default=4000)
    args = ap.parse_args()
    if args.count < 1:
        ap.error("--count must be positive")

    n = args.count
    # objects: 1 catalog, 2 pages tree, 3 page, 4 page content, 5 form,
    # then the resources that are objects of their own
    first = 6
    own = 0
    gstates = b" ".join(b"/G%d << /Type /ExtGState /CA 1 /ca 1 /BM /Normal >>" % i for i in range(n))
    if args.kind == "images":
        resources = b"/XObject << %s >>" % b" ".join(b"/Im%d %d 0 R" % (i, first + i) for i in range(n))
        content = b"".join(b"q 1 0 0 1 %d 0 cm /Im%d Do Q\n" % (i % 500, i) for i in range(n))
        own = n
    elif args.kind == "gstates":
        resources = b"/ExtGState << %s >>" % gstates
        content = b"".join(b"/G%d gs 0 0 m %d 10 l S\n" % (i, i % 500) for i in range(n))
    elif args.kind in ("fonts", "type0"):
        resources = b"/Font << %s >>" % b" ".join(b"/F%d %d 0 R" % (i, first + i) for i in range(n))
        content = b"".join(b"BT /F%d 10 Tf 20 %d Td (%d) Tj ET\n" % (i, 20 + i % 700, i) for i in range(n))
        own = n
    else:
        resources = b"/ExtGState << %s >> /XObject << /Fm0 5 0 R >>" % gstates
        content = b"/Fm0 Do\n" * n

    w = PdfWriter()
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    w.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << %s >> >>"
          % resources)
    w.stream(4, b"", content)
    form = b"".join(b"/G%d gs\n" % i for i in range(n)) if args.kind == "formdo" else b""
    if args.kind == "type0":
        # object 5 is the shared descendant here, its descriptor the next one
        widths = b" ".join(b"500" for _ in range(15000))
        w.obj(5, b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Shared /W [0 [%s]]"
                 b" /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"
                 b" /FontDescriptor %d 0 R >>" % (widths, first + n))
        w.obj(first + n, b"<< /Type /FontDescriptor /FontName /Shared /Flags 4 /FontBBox [0 -200 1000 900]"
                         b" /ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 >>")
    else:
        w.stream(5, b" /Type /XObject /Subtype /Form /BBox [0 0 100 100]", form)
    for i in range(own):
        if args.kind == "images":
            w.stream(first + i, b" /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray"
                                b" /BitsPerComponent 8", b"\x80")
        elif args.kind == "type0":
            w.obj(first + i, b"<< /Type /Font /Subtype /Type0 /BaseFont /Shared /Encoding /Identity-H"
                             b" /DescendantFonts [5 0 R] >>")
        else:
            w.obj(first + i, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    w.write(args.output)


if __name__ == "__main__":
    main()
