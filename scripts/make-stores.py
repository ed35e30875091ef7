#!/usr/bin/env python3
# Writes a one-page test PDF whose metadata or security store holds N
# entries, for timing the document rewrites and the signing whose cost
# follows those stores.  Standard library only; the output path is given and
# never belongs to the repository.
#
#     make-stores.py OUTPUT --kind xmp|info|dss|dict|unterminated|lengthafter|streamsnoend|commentstreams|nearmiss
#                    |highnumbers|collidingnumbers|unclosedstrings|unclosedpages|unclosedpagesnotable
#                    |risingnumbers
#                    [--count N]
#
#   xmp   the catalog's /Metadata packet holds N properties of one namespace
#         in one rdf:Description;
#   info  the Info dictionary holds N keys (/Key0 .. /KeyN-1), each with a
#         text value of its own;
#   dss   the catalog's /DSS names N distinct certificate streams in /Certs
#         (their data is never parsed, only digested);
#   dict  the catalog names (/BenchDict) one plain dictionary of N keys
#         (/K0 .. /KN-1), the key /K7 named again at its end;
#   unterminated  N objects follow the document's own, each a dictionary
#         whose string never ends (every one takes in the rest of the file
#         when it is read), for a repair that scans the whole file;
#   lengthafter  N streams follow the document's own, each with its /Length
#         in the object after it and a data line that reads as the
#         catalog's header, for a repair that looks each length up.
#   streamsnoend  the catalog names (/BenchStreams) N streams listed in the
#         table, each with neither /Length, endstream nor endobj, so that
#         every copy looks for the end of each one's data.
#   commentstreams  no cross-reference table; N pages, each drawing
#         through a content stream with neither /Length, endstream nor
#         endobj and a comment between its dictionary and its keyword, so
#         that opening rebuilds the table and every stream's end is looked
#         for past the page object that follows its data.
#   nearmiss  no cross-reference table; N pages, each drawing through a
#         content stream without /Length whose data hold a line that
#         misses endstream by a letter, then "<<>>" and a line "stream",
#         before their own endstream and endobj; then one object whose
#         stream holds N such pairs and no end, so that the look for each
#         stream's own endstream crosses what looks like later streams.
#   highnumbers  N small objects follow the document's own, outside the
#         table, numbered down from 33554428 (far above what the file size
#         suggests), for a repair that keeps each one.
#   collidingnumbers  the same with numbers from 8000000 up that a hash by
#         a fixed multiplier sends to the first eighth of the slots of a
#         map of N numbers, so that they share one run of its slots.
#   unclosedstrings  no cross-reference table; N small objects, each
#         followed by a string whose "(" is never closed, so that every one
#         would take in the rest of the file when the rebuild reads it.
#   unclosedpages  a correct table; N pages, each page dictionary holding
#         a string left open before its endobj, so that every read of a
#         page would take in the rest of the file.
#   unclosedpagesnotable  the same pages without a table, for a rebuild.
#   risingnumbers  no cross-reference table; three pages numbered N to N+2
#         and their content streams, without /Length, endstream or endobj,
#         numbered 2N to 2N+2, so that a rebuild finds the numbers rising
#         far apart and raises the table's size with each.
#   series  the catalog names (/BenchObjects) N small objects written in K
#         interleaved number series (--series K): the p-th written is
#         number 6 + (p % K) * ceil(N / K) + p // K, so that the positions
#         rise with the numbers in each series and fall K times over the
#         table; one series is the rising layout of the same objects.
#   shuffled  the same N objects written in an order shuffled with a fixed
#         seed.
import argparse
import random


def xmp_packet(n):
    props = b"".join(b"   <bench:p%d>value %d</bench:p%d>\n" % (i, i, i) for i in range(n))
    return (b'<?xpacket begin="\xef\xbb\xbf" id="W5M0MpCehiHzreSzNTczkc9d"?>\n'
            b'<x:xmpmeta xmlns:x="adobe:ns:meta/">\n'
            b' <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">\n'
            b'  <rdf:Description rdf:about="" xmlns:bench="http://example.org/ns/bench/1.0/">\n'
            + props +
            b'  </rdf:Description>\n'
            b' </rdf:RDF>\n'
            b'</x:xmpmeta>\n'
            b'<?xpacket end="r"?>')


def numbers_in_one_run(n, lo):
    # A map of n numbers holds them in at least 2n slots (a power of two);
    # the hash (x * 0x9E3779B97F4A7C15, then h ^ h >> 29) of the numbers
    # kept sends each to its first eighth.
    cap = 16
    while cap < 2 * n:
        cap *= 2
    out, x = [], lo
    while len(out) < n:
        h = (x * 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        h ^= h >> 29
        if h & (cap - 1) < cap // 8:
            out.append(x)
        x += 1
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--kind", choices=("xmp", "info", "dss", "dict", "unterminated", "lengthafter", "streamsnoend",
                                       "commentstreams", "nearmiss", "highnumbers", "collidingnumbers",
                                       "unclosedstrings", "unclosedpages", "unclosedpagesnotable", "series",
                                       "shuffled", "risingnumbers"), required=True)
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--series", type=int, default=1, help="number series of --kind series")
    args = ap.parse_args()
    if args.count < 1:
        ap.error("--count must be positive")
    if args.series < 1:
        ap.error("--series must be positive")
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

    def stream(num, data, extra=b""):
        obj(num, b"<< /Length %d%s >>\nstream\n%s\nendstream" % (len(data), extra, data))

    def write_out():
        with open(args.output, "wb") as f:
            f.write(b"".join(parts))

    def text_pages(content):
        # pages 6 .. N+5, their contents N+6 .. 2N+5 (content(number, i)
        # writes one), written without a table
        kids = b" ".join(b"%d 0 R" % (6 + i) for i in range(n))
        emit(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        emit(b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n")
        emit(b"2 0 obj\n<< /Type /Pages /Kids [%s] /Count %d >>\nendobj\n" % (kids, n))
        emit(b"3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n")
        for i in range(n):
            emit(content(6 + n + i, i))
            emit(b"%d 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R"
                 b" /Resources << /Font << /F1 3 0 R >> >> >>\nendobj\n" % (6 + i, 6 + n + i))

    if args.kind == "commentstreams":
        text_pages(lambda num, i: b"%d 0 obj\n<<>>%%c\nstream\nBT /F1 12 Tf 72 720 Td (page %d) Tj ET\n" % (num, i))
        emit(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n0\n%%%%EOF\n" % (6 + 2 * n))
        write_out()
        return

    if args.kind == "unclosedstrings":
        emit(b"%PDF-1.7\n")
        emit(b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n")
        emit(b"2 0 obj\n<< /Type /Pages /Count 1 /Kids [3 0 R] >>\nendobj\n")
        emit(b"3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>\nendobj\n")
        for i in range(n):
            emit(b"%d 0 obj\n1\nendobj\n(unclosed %s\n" % (10 + i, b"y" * 200))
        emit(b"trailer\n<< /Size %d /Root 1 0 R >>\n%%%%EOF\n" % (10 + n))
        write_out()
        return

    if args.kind in ("unclosedpages", "unclosedpagesnotable"):
        emit(b"%PDF-1.7\n")
        obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
        kids = b" ".join(b"%d 0 R" % (10 + i) for i in range(n))
        obj(2, b"<< /Type /Pages /Count %d /Kids [%s] >>" % (n, kids))
        for i in range(n):
            obj(10 + i, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 500 700] /PieceInfo (left open %d" % i)
        if args.kind == "unclosedpagesnotable":
            emit(b"trailer\n<< /Size %d /Root 1 0 R >>\n%%%%EOF\n" % (10 + n))
        else:
            xref = pos
            rows = b"".join(b"%010d 00000 n \n" % offsets.get(k, 0) if k in offsets else b"0000000000 65535 f \n"
                            for k in range(10 + n))
            emit(b"xref\n0 %d\n%s" % (10 + n, rows))
            emit(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (10 + n, xref))
        write_out()
        return

    if args.kind == "risingnumbers":
        emit(b"%PDF-1.7\n")
        obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
        obj(2, b"<< /Type /Pages /Kids [%s] /Count 3 >>" % b" ".join(b"%d 0 R" % (n + i) for i in range(3)))
        obj(9, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
        for i in range(3):
            obj(n + i, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R"
                b" /Resources << /Font << /F1 9 0 R >> >> >>" % (2 * n + i))
        for i in range(3):
            emit(b"%d 0 obj\n<<>>\nstream\nBT /F1 12 Tf 72 720 Td (page %d) Tj ET\n" % (2 * n + i, i))
        emit(b"trailer\n<< /Size %d /Root 1 0 R >>\n%%%%EOF\n" % (2 * n + 3))
        write_out()
        return

    if args.kind == "nearmiss":
        # then object 2N+6, one stream of N near misses without an end
        text_pages(lambda num, i: b"%d 0 obj\n<<>>\nstream\nBT /F1 12 Tf 72 720 Td (page %d) Tj ET\nEndstream\n"
                   b"<<>>\nstream\n%% more\nendstream\nendobj\n" % (num, i))
        emit(b"%d 0 obj\n<<>>\nstream\n%s" % (6 + 2 * n, b"enxstream\n<<>>\nstream\n" * n))
        emit(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n0\n%%%%EOF\n" % (7 + 2 * n))
        write_out()
        return

    # objects: 1 catalog, 2 pages tree, 3 page, 4 contents, 5 Info, then
    # the metadata stream or the store's streams
    catalog = b"<< /Type /Catalog /Pages 2 0 R"
    if args.kind == "xmp":
        catalog += b" /Metadata 6 0 R"
    if args.kind == "dss":
        catalog += b" /DSS << /Certs [%s] >>" % b" ".join(b"%d 0 R" % (6 + i) for i in range(n))
    if args.kind == "dict":
        catalog += b" /BenchDict 6 0 R"
    if args.kind == "streamsnoend":
        catalog += b" /BenchStreams [%s]" % b" ".join(b"%d 0 R" % (6 + i) for i in range(n))
    if args.kind in ("series", "shuffled"):
        catalog += b" /BenchObjects [%s]" % b" ".join(b"%d 0 R" % (6 + i) for i in range(n))
    emit(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    obj(1, catalog + b" >>")
    obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>")
    stream(4, b"0 0 1 rg 72 72 200 100 re f")
    if args.kind == "info":
        obj(5, b"<< /Title (Store benchmark)\n%s >>"
            % b"\n".join(b"/Key%d (value %d)" % (i, i) for i in range(n)))
    else:
        obj(5, b"<< /Title (Store benchmark) >>")
    size = 6
    if args.kind == "xmp":
        stream(6, xmp_packet(n), b" /Type /Metadata /Subtype /XML")
        size = 7
    elif args.kind == "dss":
        for i in range(n):
            stream(6 + i, b"certificate %d of the store" % i)
        size = 6 + n
    elif args.kind == "dict":
        obj(6, b"<<%s /K7 (again) >>" % b"".join(b" /K%d %d" % (i, i) for i in range(n)))
        size = 7
    elif args.kind == "unterminated":
        # not in the cross-reference table: only a scan of the file finds them
        emit(b"".join(b"%d 0 obj\n<< /A (\n" % (6 + i) for i in range(n)))
    elif args.kind == "lengthafter":
        data = b"line one\n1 0 obj\nline three"
        for i in range(n):
            obj(6 + 2 * i, b"<< /Length %d 0 R >>\nstream\n%s\nendstream" % (7 + 2 * i, data))
            obj(7 + 2 * i, b"%d" % len(data))
        size = 6 + 2 * n
    elif args.kind == "highnumbers":
        # not in the cross-reference table, numbered far above what the file
        # size suggests (down from the highest number a PDF can hold): only a
        # scan finds them, and keeps them apart from the table's array
        emit(b"".join(b"%d 0 obj\n(high %d)\nendobj\n" % (33554428 - 7 * i, i) for i in range(n)))
    elif args.kind == "collidingnumbers":
        emit(b"".join(b"%d 0 obj\n(colliding %d)\nendobj\n" % (x, i)
                      for i, x in enumerate(numbers_in_one_run(n, 8000000))))
    elif args.kind == "streamsnoend":
        for i in range(n):
            offsets[6 + i] = pos
            emit(b"%d 0 obj\n<< >>\nstream\n0 0 1 rg %d 72 200 100 re f\n" % (6 + i, i))
        size = 6 + n
    elif args.kind in ("series", "shuffled"):
        if args.kind == "series":
            k = args.series
            per = -(-n // k)
            order = [m for m in (6 + (p % k) * per + p // k for p in range(k * per)) if m < 6 + n]
        else:
            order = list(range(6, 6 + n))
            random.Random(7).shuffle(order)
        for m in order:
            obj(m, b"<< /I %d /Name (object %d) >>" % (m, m))
        size = 6 + n

    xref = pos
    emit(b"xref\n0 %d\n0000000000 65535 f \n" % size)
    emit(b"".join(b"%010d 00000 n \n" % offsets[i] for i in range(1, size)))
    emit(b"trailer\n<< /Size %d /Root 1 0 R /Info 5 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref))
    with open(args.output, "wb") as f:
        f.write(b"".join(parts))


if __name__ == "__main__":
    main()
