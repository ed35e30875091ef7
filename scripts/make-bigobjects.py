#!/usr/bin/env python3
# Writes a one-page test PDF holding one large object, for peak-memory
# measurements of the buffers that hold a whole object while it is read or
# written.  Standard library only; the output path is given and never
# belongs to the repository.
#
#     make-bigobjects.py OUTPUT --kind objstm|flate|raw [--mbytes M]
#
#   objstm  N small dictionaries, each holding a text string of 600 bytes,
#           in one Flate object stream that decodes to about M MB, listed
#           in a cross-reference stream and named from the catalog
#           (/BenchObjects, an array in the same object stream);
#   flate   the page's content stream, Flate-compressed, decoding to about
#           M MB of drawing operators (which compress well);
#   raw     the same content stream uncompressed.
#
# The default M is 13.
import argparse
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pdfwriter import PdfWriter  # noqa: E402


def content(nbytes):
    """Drawing operators of about nbytes: one thin rectangle a line."""
    parts = []
    size = 0
    i = 0
    while size < nbytes:
        line = b"%d %d %d %d re f\n" % (i % 600, (i * 7) % 800, 1 + i % 5, 1 + i % 3)
        parts.append(line)
        size += len(line)
        i += 1
    return b"".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--kind", choices=("objstm", "flate", "raw"), required=True)
    ap.add_argument("--mbytes", type=float, default=13)
    ap.add_argument("--text", type=int, default=600, help="bytes of each object's string (objstm)")
    args = ap.parse_args()
    nbytes = int(args.mbytes * 1024 * 1024)
    if nbytes < 1:
        ap.error("--mbytes must be positive")

    w = PdfWriter()
    obj, stream = w.obj, w.stream
    instm = {}  # number -> (stream number, index) (type 2)

    page = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>"
    obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    obj(3, page)
    if args.kind == "objstm":
        stream(4, b"", b"0 0 612 792 re S\n")
        text = b"(" + bytes(b"abcdefghijklmnopqrstuvwxyz0123456789"[i % 36] for i in range(args.text)) + b")"
        count = max(1, nbytes // (len(text) + 40))
        first_obj = 7
        nums = list(range(first_obj, first_obj + count))
        bodies = [b"[" + b" ".join(b"%d 0 R" % n for n in nums) + b"]"]
        bodies += [b"<< /Index %d /Text %s >>" % (k, text) for k in range(count)]
        objnums = [6] + nums
        header = []
        data = []
        off = 0
        for n, body in zip(objnums, bodies):
            header.append(b"%d %d" % (n, off))
            data.append(body)
            off += len(body) + 1
        head = b" ".join(header) + b"\n"
        decoded = head + b"\n".join(data) + b"\n"
        for idx, n in enumerate(objnums):
            instm[n] = (5, idx)
        stream(5, b" /Type /ObjStm /N %d /First %d /Filter /FlateDecode" % (len(objnums), len(head)),
               zlib.compress(decoded, 6))
        obj(1, b"<< /Type /Catalog /Pages 2 0 R /BenchObjects 6 0 R >>")
    else:
        data = content(nbytes)
        if args.kind == "flate":
            stream(4, b" /Filter /FlateDecode", zlib.compress(data, 6))
        else:
            stream(4, b"", data)
        obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")

    # A cross-reference stream: every number up to the highest, itself too.
    offsets = w.offsets
    xnum = max(list(offsets) + list(instm)) + 1
    xpos = w.pos
    offsets[xnum] = xpos
    rows = []
    for n in range(xnum + 1):
        if n in offsets:
            rows.append(b"\x01" + offsets[n].to_bytes(4, "big") + b"\x00\x00\x00\x00")
        elif n in instm:
            rows.append(b"\x02" + instm[n][0].to_bytes(4, "big") + instm[n][1].to_bytes(4, "big"))
        else:
            rows.append(b"\x00" + b"\x00\x00\x00\x00" + (b"\x00\x00\xff\xff" if n == 0 else b"\x00\x00\x00\x00"))
    xdata = b"".join(rows)
    w.emit(b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 4] /Root 1 0 R /Length %d >>\nstream\n%s\nendstream\nendobj\n"
         % (xnum, xnum + 1, len(xdata), xdata))
    w.emit(b"startxref\n%d\n%%%%EOF\n" % xpos)
    with open(args.output, "wb") as out:
        out.write(b"".join(w.parts))


if __name__ == "__main__":
    main()
