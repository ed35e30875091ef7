#!/usr/bin/env bash
# Runs the query example host on a CJK document made here (a Type0 font
# whose /Encoding is the predefined CMap 90ms-RKSJ-V): with the installed
# CMap folders of poppler-data the host finds the CMap without being told,
# so the document-level font list answers and the font writes vertically.
# Usage: example_krux_cmap.sh SOURCE_DIR BUILD_DIR PATH_TO_LIBRARY
set -u

if [ $# -ne 3 ]; then
    echo "usage: $0 SOURCE_DIR BUILD_DIR LIBRARY" >&2
    exit 2
fi
build=$2
host=$build/zorv_krux
if [ ! -x "$host" ]; then
    echo "example_krux_cmap: example host '$host' not built" >&2
    exit 1
fi
if [ ! -f /usr/share/poppler/cMap/Adobe-Japan1/90ms-RKSJ-V ]; then
    echo "example_krux_cmap: poppler-data not installed, skipped"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/cjk.pdf" <<'EOF'
import sys
objs = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
    b"/Resources << /Font << /F1 5 0 R >> >> >>",
    None,
    b"<< /Type /Font /Subtype /Type0 /BaseFont /MS-Mincho-90ms-RKSJ-V /Encoding /90ms-RKSJ-V "
    b"/DescendantFonts [6 0 R] >>",
    b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /MS-Mincho "
    b"/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 2 >> /FontDescriptor 7 0 R >>",
    b"<< /Type /FontDescriptor /FontName /MS-Mincho /Flags 6 /FontBBox [0 -141 1000 859] "
    b"/ItalicAngle 0 /Ascent 859 /Descent -141 /CapHeight 700 /StemV 80 >>",
]
content = b"BT /F1 12 Tf 100 150 Td <82a082a2> Tj ET"
objs[3] = b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"
out = bytearray(b"%PDF-1.4\n")
offsets = []
for i, body in enumerate(objs, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
for o in offsets:
    out += b"%010d 00000 n \n" % o
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(sys.argv[1], "wb").write(out)
EOF

# The answers are read from standard output alone.
"$host" "$work/cjk.pdf" "length:fonts" "fonts[0]/vertical" "pages[0]/fonts[0]/vertical" > "$work/answers.txt"
rc=$?
fail=0
for want in "length:fonts	prefix	1" "fonts[0]/vertical	boolean	true" "pages[0]/fonts[0]/vertical	boolean	true"; do
    if ! grep -qxF "$want" "$work/answers.txt"; then
        echo "example_krux_cmap: expected the line '$want'" >&2
        fail=1
    fi
done
if [ $rc -ne 0 ] || [ $fail -ne 0 ]; then
    cat "$work/answers.txt" >&2
    exit 1
fi
echo "example_krux_cmap: ok"
