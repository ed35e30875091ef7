#!/usr/bin/env python3
# Writes a large test PDF for memory measurements: N pages, each showing one
# uncompressed DeviceGray image of about S bytes, so that the file is made
# almost entirely of big stream data.  Standard library only; the output path
# is given and never belongs to the repository.
#
#     make-bigimage.py OUTPUT [--pages N] [--image-bytes S]
#
# The defaults (60 pages, 1 MiB each) give a file of about 60 MB.
import argparse
import sys


def image_side(nbytes):
    """Width and height of a gray image of about nbytes, one byte a pixel."""
    width = 1024
    height = max(1, nbytes // width)
    return width, height


def image_data(page, width, height):
    """A recognisable pattern per page: rows of shifting gray ramps."""
    row = bytes((x + page * 7) & 0xFF for x in range(width))
    rows = []
    for y in range(height):
        shift = (y * 3) % width
        rows.append(row[shift:] + row[:shift])
    return b"".join(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--pages", type=int, default=60)
    ap.add_argument("--image-bytes", type=int, default=1 << 20)
    args = ap.parse_args()
    if args.pages < 1 or args.image_bytes < 1:
        ap.error("--pages and --image-bytes must be positive")

    width, height = image_side(args.image_bytes)
    npages = args.pages
    # Objects: 1 catalog, 2 pages tree, then per page: page, content, image.
    offsets = {}
    out = open(args.output, "wb")
    pos = 0

    def emit(data):
        nonlocal pos
        out.write(data)
        pos += len(data)

    def begin(num):
        offsets[num] = pos
        emit(b"%d 0 obj\n" % num)

    emit(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    kids = b" ".join(b"%d 0 R" % (3 + 3 * i) for i in range(npages))
    begin(1)
    emit(b"<< /Type /Catalog /Pages 2 0 R >>\nendobj\n")
    begin(2)
    emit(b"<< /Type /Pages /Count %d /Kids [%s] >>\nendobj\n" % (npages, kids))
    for i in range(npages):
        page, content, image = 3 + 3 * i, 4 + 3 * i, 5 + 3 * i
        begin(page)
        emit(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]"
             b" /Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>\nendobj\n"
             % (image, content))
        ops = b"q 512 0 0 %d 50 100 cm /Im0 Do Q\n" % max(1, 512 * height // width)
        begin(content)
        emit(b"<< /Length %d >>\nstream\n%sendstream\nendobj\n" % (len(ops), ops))
        data = image_data(i, width, height)
        begin(image)
        emit(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d"
             b" /ColorSpace /DeviceGray /BitsPerComponent 8 /Length %d >>\nstream\n"
             % (width, height, len(data)))
        emit(data)
        emit(b"\nendstream\nendobj\n")

    count = 3 + 3 * npages
    xref = pos
    emit(b"xref\n0 %d\n0000000000 65535 f \n" % count)
    for num in range(1, count):
        emit(b"%010d 00000 n \n" % offsets[num])
    emit(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (count, xref))
    out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
