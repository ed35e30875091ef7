#!/usr/bin/env python3
"""Writes the shipped sample document (examples/sample.pdf unless another
path is given): eight pages that each carry their own copies of the same two
fonts, font descriptors, glyph widths, graphics state and picture, as files
put together page by page often do.  An optimized copy merges those copies.
Uses only the Python standard library; the output is the same on every run.

    python3 scripts/make-sample.py [output.pdf]
"""
import hashlib
import os
import random
import sys
import zlib

PAGES = 8
WIDTH, HEIGHT = 612, 792  # US Letter
IMG_W, IMG_H = 240, 150


def picture():
    """RGB samples of a shaded landscape with a sun and some grain, so that
    the compressed picture weighs what a small photograph does."""
    rnd = random.Random(20240601)
    rows = []
    for y in range(IMG_H):
        row = bytearray()
        for x in range(IMG_W):
            sky = y < IMG_H * 0.55 + 12 * ((x / IMG_W) - 0.5) ** 2 * 4
            if (x - 170) ** 2 + (y - 40) ** 2 < 22 ** 2:
                r, g, b = 250, 215, 90
            elif sky:
                r, g, b = 90 + y // 2, 140 + y // 3, 230
            else:
                r, g, b = 40 + (x // 6) % 30, 110 + y // 3, 50
            grain = rnd.randint(-2, 2) if rnd.random() < 0.25 else 0
            row += bytes(max(0, min(255, c + grain)) for c in (r, g, b))
        rows.append(bytes(row))
    return b"".join(rows)


def pdf_string(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def page_content(n):
    lines = [
        "This sample was made by scripts/make-sample.py for the example host.",
        "Each of its pages holds a private copy of the same fonts, the same",
        "picture and the same graphics state, as documents assembled from",
        "separately produced pages often do.",
        "",
        "An optimized copy (option optimize=all) keeps one of each and points",
        "every page at it, so the copy is smaller than this file.",
    ]
    ops = ["BT", "/F2 20 Tf", "72 720 Td", pdf_string("ZORV sample, page %d of %d" % (n, PAGES)) + " Tj", "ET",
           "BT", "/F1 11 Tf", "14 TL", "72 680 Td"]
    for line in lines:
        ops.append(pdf_string(line) + " '")
    ops.append("ET")
    ops += ["q", "/GS1 gs", "360 0 0 225 126 300 cm", "/Im1 Do", "Q"]
    ops += ["BT", "/F1 9 Tf", "72 60 Td", pdf_string("Page %d" % n) + " Tj", "ET"]
    return ("\n".join(ops) + "\n").encode("latin-1")


class Writer:
    def __init__(self):
        self.objects = []  # bytes of object n + 1

    def reserve(self):
        self.objects.append(None)
        return len(self.objects)

    def put(self, num, body):
        self.objects[num - 1] = body if isinstance(body, bytes) else body.encode("latin-1")

    def add(self, body):
        num = self.reserve()
        self.put(num, body)
        return num

    def stream(self, dict_text, data):
        return ("<< %s /Length %d >>\nstream\n" % (dict_text, len(data))).encode("latin-1") + data + b"\nendstream"

    def bytes(self, root, info):
        out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for i, body in enumerate(self.objects):
            offsets.append(len(out))
            out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
        fid = hashlib.md5(bytes(out)).hexdigest().upper()
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(self.objects) + 1)
        for off in offsets:
            out += b"%010d 00000 n \n" % off
        out += ("trailer\n<< /Size %d /Root %d 0 R /Info %d 0 R /ID [<%s> <%s>] >>\nstartxref\n%d\n%%%%EOF\n"
                % (len(self.objects) + 1, root, info, fid, fid, xref)).encode("latin-1")
        return bytes(out)


def build():
    w = Writer()
    catalog = w.reserve()
    pages = w.reserve()
    image = zlib.compress(picture(), 9)
    kids = []
    for n in range(1, PAGES + 1):
        # the private copies of this page: equal to those of every other page
        fonts = []
        for base in ("Courier", "Courier-Bold"):
            widths = w.add("[" + " ".join(["600"] * 95) + "]")
            desc = w.add("<< /Type /FontDescriptor /FontName /%s /Flags 33 /FontBBox [-23 -250 715 805] "
                         "/ItalicAngle 0 /Ascent 629 /Descent -157 /CapHeight 562 /StemV %d >>"
                         % (base, 51 if base == "Courier" else 106))
            fonts.append(w.add("<< /Type /Font /Subtype /Type1 /BaseFont /%s /Encoding /WinAnsiEncoding "
                               "/FirstChar 32 /LastChar 126 /Widths %d 0 R /FontDescriptor %d 0 R >>"
                               % (base, widths, desc)))
        gs = w.add("<< /Type /ExtGState /ca 0.9 /CA 0.9 >>")
        img = w.add(w.stream("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                             "/BitsPerComponent 8 /Filter /FlateDecode" % (IMG_W, IMG_H), image))
        data = zlib.compress(page_content(n), 9)
        content = w.add(w.stream("/Filter /FlateDecode", data))
        kids.append(w.add("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R "
                          "/Resources << /Font << /F1 %d 0 R /F2 %d 0 R >> /ExtGState << /GS1 %d 0 R >> "
                          "/XObject << /Im1 %d 0 R >> >> >>"
                          % (pages, WIDTH, HEIGHT, content, fonts[0], fonts[1], gs, img)))
    w.put(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % pages)
    w.put(pages, "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % k for k in kids), PAGES))
    info = w.add("<< /Title (ZORV sample) /Producer (scripts/make-sample.py) >>")
    return w.bytes(catalog, info)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(here, "..", "examples", "sample.pdf"))
    data = build()
    with open(target, "wb") as f:
        f.write(data)
    print("%s: %d bytes, %d pages" % (target, len(data), PAGES))


if __name__ == "__main__":
    main()
