#!/usr/bin/env python3
"""Makes the seed inputs of the fuzz targets, one folder per target, at run
time: small PDFs made here and turned by qpdf into object-stream, encrypted
and linearized variants, damaged cuts of them, corpus PDFs under 64 KB (read
in place), XMP packets found in those PDFs plus made ones, the installed ICC
profiles, fax strips made with tiffcp, filter data encoded here, JPEG and
JPEG 2000 data found in the corpus or made with opj_compress, and option
lists.  Nothing here is kept in the repository; scripts/fuzz.sh merges the
seeds into each target's working corpus with libFuzzer's -merge=1.

usage: make_seeds.py OUTDIR [CORPUSDIR]"""
import base64
import glob
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

LIMIT = 65536
out = sys.argv[1]
corpus = sys.argv[2] if len(sys.argv) > 2 else ''
rnd = random.Random(20240)
tmp = tempfile.mkdtemp(prefix='zorv_seeds_')
counts = {}


def put(target, name, data):
    if len(data) > LIMIT or len(data) == 0:
        return
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)
    counts[target] = counts.get(target, 0) + 1


def have(tool):
    return shutil.which(tool) is not None


# ---------------------------------------------------------------- PDFs

def make_pdf(objs, root=1, trailer_extra=b'', version=b'1.7'):
    """objs: list of (number, body bytes); a classic table and trailer."""
    d = b'%PDF-' + version + b'\n%\xe2\xe3\xcf\xd3\n'
    offs = {}
    for n, body in objs:
        offs[n] = len(d)
        d += b'%d 0 obj\n' % n + body + b'\nendobj\n'
    size = max(offs) + 1
    x = len(d)
    d += b'xref\n0 %d\n0000000000 65535 f\r\n' % size
    for i in range(1, size):
        d += (b'%010d 00000 n\r\n' % offs[i]) if i in offs else b'0000000000 65535 f\r\n'
    d += b'trailer\n<< /Size %d /Root %d 0 R' % (size, root) + trailer_extra
    d += b' >>\nstartxref\n%d\n%%%%EOF\n' % x
    return d


def stream(dict_text, data):
    return b'<< /Length %d ' % len(data) + dict_text + b' >>\nstream\n' + data + b'\nendstream'


XMP = b'''<?xpacket begin="\xef\xbb\xbf" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/">
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/"
 xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:pdf="http://ns.adobe.com/pdf/1.3/"
 xmlns:pdfaid="http://www.aiim.org/pdfa/ns/id/" xmlns:xmpMM="http://ns.adobe.com/xap/1.0/mm/"
 xmlns:stEvt="http://ns.adobe.com/xap/1.0/sType/ResourceEvent#">
<dc:title><rdf:Alt><rdf:li xml:lang="x-default">Seed</rdf:li></rdf:Alt></dc:title>
<dc:creator><rdf:Seq><rdf:li>Someone</rdf:li></rdf:Seq></dc:creator>
<dc:subject><rdf:Bag><rdf:li>one</rdf:li><rdf:li>two</rdf:li></rdf:Bag></dc:subject>
<xmp:CreateDate>2020-01-02T03:04:05Z</xmp:CreateDate>
<xmp:ModifyDate>2021-01-02T03:04:05+01:00</xmp:ModifyDate>
<pdf:Producer>seed</pdf:Producer><pdf:Keywords>a, b</pdf:Keywords>
<pdfaid:part>2</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance>
<xmpMM:DocumentID>uuid:1234</xmpMM:DocumentID>
<xmpMM:History><rdf:Seq><rdf:li rdf:parseType="Resource"><stEvt:action>created</stEvt:action>
<stEvt:when>2020-01-02T03:04:05Z</stEvt:when></rdf:li></rdf:Seq></xmpMM:History>
</rdf:Description>
</rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>'''

XMP_EXT = b'''<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:pdfaExtension="http://www.aiim.org/pdfa/ns/extension/"
 xmlns:pdfaSchema="http://www.aiim.org/pdfa/ns/schema#" xmlns:pdfaProperty="http://www.aiim.org/pdfa/ns/property#"
 xmlns:pdfaType="http://www.aiim.org/pdfa/ns/type#" xmlns:pdfaField="http://www.aiim.org/pdfa/ns/field#">
<pdfaExtension:schemas><rdf:Bag><rdf:li rdf:parseType="Resource">
<pdfaSchema:schema>Seed schema</pdfaSchema:schema>
<pdfaSchema:namespaceURI>http://example.com/seed/</pdfaSchema:namespaceURI>
<pdfaSchema:prefix>seed</pdfaSchema:prefix>
<pdfaSchema:property><rdf:Seq><rdf:li rdf:parseType="Resource">
<pdfaProperty:name>value</pdfaProperty:name><pdfaProperty:valueType>Text</pdfaProperty:valueType>
<pdfaProperty:category>external</pdfaProperty:category><pdfaProperty:description>d</pdfaProperty:description>
</rdf:li></rdf:Seq></pdfaSchema:property>
<pdfaSchema:valueType><rdf:Seq><rdf:li rdf:parseType="Resource">
<pdfaType:type>Thing</pdfaType:type><pdfaType:namespaceURI>http://example.com/thing/</pdfaType:namespaceURI>
<pdfaType:prefix>thing</pdfaType:prefix><pdfaType:description>t</pdfaType:description>
<pdfaType:field><rdf:Seq><rdf:li rdf:parseType="Resource"><pdfaField:name>f</pdfaField:name>
<pdfaField:valueType>Integer</pdfaField:valueType><pdfaField:description>x</pdfaField:description>
</rdf:li></rdf:Seq></pdfaType:field></rdf:li></rdf:Seq></pdfaSchema:valueType>
</rdf:li></rdf:Bag></pdfaExtension:schemas></rdf:Description>
<rdf:Description rdf:about="" xmlns:seed="http://example.com/seed/" seed:value="attr"/>
<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/"><xmp:Label rdf:resource="r"/>
<xmp:Nick><rdf:Description><rdf:value>v</rdf:value></rdf:Description></xmp:Nick></rdf:Description>
</rdf:RDF></x:xmpmeta><?xpacket end="r"?>'''


def base_pdfs():
    content = b'q 1 0 0 1 72 720 cm BT /F1 12 Tf (Hello) Tj ET Q\n0 0 m 100 100 l S\n'
    img = bytes(rnd.randrange(256) for _ in range(48))
    one = make_pdf([
        (1, b'<< /Type /Catalog /Pages 2 0 R /Metadata 7 0 R >>'),
        (2, b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>'),
        (3, b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R '
            b'/Resources << /Font << /F1 5 0 R >> /XObject << /Im1 6 0 R >> >> >>'),
        (4, stream(b'/Filter /FlateDecode', zlib.compress(content))),
        (5, b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'),
        (6, stream(b'/Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceRGB '
                   b'/BitsPerComponent 8', img)),
        (7, stream(b'/Type /Metadata /Subtype /XML', XMP)),
        (8, b'<< /Title (Seed) /Author <FEFF0041> /CreationDate (D:20200102030405Z) >>'),
    ], trailer_extra=b' /Info 8 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]')
    kids = b' '.join(b'%d 0 R' % (10 + i) for i in range(3))
    objs = [(1, b'<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [20 0 R] /SigFlags 1 >> >>'),
            (2, b'<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>'),
            (3, b'<< /Type /Pages /Parent 2 0 R /Kids [10 0 R 11 0 R] /Count 2 /MediaBox [0 0 200 200] >>'),
            (4, b'<< /Type /Pages /Parent 2 0 R /Kids [12 0 R] /Count 1 /Rotate 90 >>')]
    for i in range(3):
        parent = 3 if i < 2 else 4
        objs.append((10 + i, b'<< /Type /Page /Parent %d 0 R /Contents [%d 0 R %d 0 R] /Annots [20 0 R] >>'
                     % (parent, 30 + i, 40)))
        objs.append((30 + i, stream(b'/Filter [/ASCIIHexDecode /FlateDecode]',
                                    zlib.compress(b'0 0 %d %d re f' % (i, i)).hex().encode() + b'>')))
    objs.append((20, b'<< /Type /Annot /Subtype /Widget /FT /Tx /T (f) /V (v) /Rect [0 0 10 10] >>'))
    objs.append((40, stream(b'', b'Q q')))
    tree = make_pdf(objs)
    return {'one': one, 'tree': tree}


def qpdf_variants(name, data):
    src = os.path.join(tmp, name + '.pdf')
    with open(src, 'wb') as f:
        f.write(data)
    res = {name: data}
    if not have('qpdf'):
        return res
    runs = {
        'objstm': ['--object-streams=generate'],
        'r2': ['--allow-weak-crypto', '--encrypt', 'u', 'o', '40', '--'],
        'r3': ['--allow-weak-crypto', '--encrypt', '', 'o', '128', '--use-aes=n', '--'],
        'r4': ['--encrypt', '', 'o', '128', '--use-aes=y', '--'],
        'r6': ['--encrypt', '', 'o', '256', '--'],
        'lin': ['--linearize'],
        'qdf': ['--qdf', '--object-streams=preserve'],
    }
    for k, args in runs.items():
        dst = os.path.join(tmp, name + '-' + k + '.pdf')
        r = subprocess.run(['qpdf'] + args + [src, dst], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if r.returncode in (0, 3) and os.path.exists(dst):
            with open(dst, 'rb') as f:
                res[name + '-' + k] = f.read()
    return res


def damaged(name, data):
    res = {}
    res[name + '-cut'] = data[:len(data) * 2 // 3]
    res[name + '-noxref'] = data[:data.rfind(b'xref')] if b'xref' in data else data
    shifted = re.sub(rb'startxref\s+(\d+)', lambda m: b'startxref\n%d' % (int(m.group(1)) + 3), data)
    res[name + '-badstartxref'] = shifted
    res[name + '-junkhead'] = b'junk\n' * 3 + data
    res[name + '-nolength'] = re.sub(rb'/Length \d+', b'', data, count=2)
    return res


def corpus_pdfs():
    if not corpus or not os.path.isdir(corpus):
        return {}
    res = {}
    for p in sorted(glob.glob(os.path.join(corpus, '**', '*.pdf'), recursive=True)):
        try:
            if os.path.getsize(p) > LIMIT:
                continue
            with open(p, 'rb') as f:
                res['corpus-' + os.path.relpath(p, corpus).replace('/', '_')] = f.read()
        except OSError:
            pass
    return res


def pdf_seeds():
    made = {}
    for name, data in base_pdfs().items():
        for vname, vdata in qpdf_variants(name, data).items():
            made[vname] = vdata
            made.update(damaged(vname, vdata))
    found = corpus_pdfs()
    allpdf = dict(made)
    allpdf.update(found)
    for i, (name, data) in enumerate(sorted(allpdf.items())):
        put('pdf_read', name, data)
        # pdf_copy: the first byte picks the create options
        put('pdf_copy', name, bytes([i % 11]) + data)
    for name, data in made.items():
        for sel in range(11):
            put('pdf_copy', '%s-opt%d' % (name, sel), bytes([sel]) + data)
    return allpdf


# ---------------------------------------------------------------- XMP

def xmp_seeds(pdfs):
    put('xmp', 'made-basic', XMP)
    put('xmp', 'made-extension', XMP_EXT)
    put('xmp', 'made-empty', b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><?xpacket end="w"?>')
    put('xmp', 'made-utf16', XMP.decode('utf-8').encode('utf-16'))
    put('xmp', 'made-doctype', b'<!DOCTYPE x [<!ENTITY a "aaaa">]><x:xmpmeta xmlns:x="adobe:ns:meta/">&a;</x:xmpmeta>')
    n = 0
    for name, data in sorted(pdfs.items()):
        for m in re.finditer(rb'<\?xpacket begin.*?<\?xpacket end=[^>]*\?>', data, re.S):
            put('xmp', 'found-%d' % n, m.group(0))
            n += 1


# ---------------------------------------------------------------- ICC

def icc_seeds():
    for p in sorted(glob.glob('/usr/share/color/icc/**/*.ic[cm]', recursive=True)):
        if os.path.getsize(p) <= LIMIT:
            with open(p, 'rb') as f:
                put('icc', 'system-' + os.path.basename(p), f.read())


# ---------------------------------------------------------------- fax

def bilevel_tiff(w, h, pix):
    entries = [(256, 4, w), (257, 4, h), (258, 3, 1), (259, 3, 1), (262, 3, 0), (273, 4, 0),
               (277, 3, 1), (278, 4, h), (279, 4, len(pix)), (284, 3, 1)]
    dataoff = 8 + 2 + 12 * len(entries) + 4
    b = b'II*\x00' + struct.pack('<I', 8) + struct.pack('<H', len(entries))
    for tag, typ, val in entries:
        if tag == 273:
            val = dataoff
        b += struct.pack('<HHI', tag, typ, 1)
        b += struct.pack('<HH', val, 0) if typ == 3 else struct.pack('<I', val)
    return b + struct.pack('<I', 0) + pix


def tiff_strip(b):
    ifd = struct.unpack_from('<I', b, 4)[0]
    n = struct.unpack_from('<H', b, ifd)[0]
    off = cnt = 0
    for i in range(n):
        tag, typ, count = struct.unpack_from('<HHI', b, ifd + 2 + 12 * i)
        val = struct.unpack_from('<H' if typ == 3 else '<I', b, ifd + 10 + 12 * i)[0]
        if tag == 273:
            off = val
        if tag == 279:
            cnt = val
    return b[off:off + cnt]


def fax_params(k, cols, rows, eol=0, align=0, eob=1, black=0):
    b0 = (k + 2) & 7
    b1 = eol | align << 1 | eob << 2 | black << 3 | ((cols - 1) & 15) << 4
    return bytes([b0, b1, (cols - 1) >> 4, rows])


def fax_seeds():
    if not have('tiffcp'):
        return
    for w, h in ((64, 16), (200, 40), (1728, 8)):
        rb = (w + 7) // 8
        pix = bytearray(rb * h)
        for y in range(h):
            for x in range(w):
                if (y % 5 == 1) or ((x // 7 + y) % 3 == 0 and y % 5 == 2) or (x == y) or \
                        (y % 5 == 4 and rnd.randrange(5) == 0):
                    pix[y * rb + x // 8] |= 0x80 >> (x % 8)
        src = os.path.join(tmp, 'fax.tif')
        with open(src, 'wb') as f:
            f.write(bilevel_tiff(w, h, bytes(pix)))
        for comp, k, eol, align in (('g4', -1, 0, 0), ('g3:1d', 0, 1, 0), ('g3:2d', 4, 1, 0),
                                    ('g3:1d:fill', 0, 1, 1)):
            dst = os.path.join(tmp, 'fax-out.tif')
            r = subprocess.run(['tiffcp', '-c', comp, '-r', str(h), src, dst],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode != 0:
                continue
            with open(dst, 'rb') as f:
                strip = tiff_strip(f.read())
            name = '%s-%dx%d' % (comp.replace(':', '_'), w, h)
            if w <= 4096:
                put('fax', name, fax_params(k, w, h, eol, align, 1, 1) + strip)
            parms = b'/DecodeParms << /K %d /Columns %d /Rows %d /EndOfLine %s /EncodedByteAlign %s /BlackIs1 true >>' % (
                k, w, h, b'true' if eol else b'false', b'true' if align else b'false')
            put('filter_ccittfax', name, parms + b'\n' + strip)
    # Modified Huffman rows and a plain made row
    put('fax', 'mh-white', fax_params(-2, 8, 2) + b'\x35\x35')


# ---------------------------------------------------------------- filters

def lzw_encode(data, early=1):
    dic = {bytes([i]): i for i in range(256)}
    nxt, width = 258, 9
    out, acc, nacc = bytearray(), 0, 0

    def emit(code):
        nonlocal acc, nacc
        acc = acc << width | code
        nacc += width
        while nacc >= 8:
            nacc -= 8
            out.append((acc >> nacc) & 0xFF)
    emit(256)
    w = b''
    for c in data:
        wc = w + bytes([c])
        if wc in dic:
            w = wc
            continue
        emit(dic[w])
        dic[wc] = nxt
        nxt += 1
        if nxt + early > (1 << width) and width < 12:
            width += 1
        if nxt >= 4094:
            emit(256)
            dic = {bytes([i]): i for i in range(256)}
            nxt, width = 258, 9
        w = bytes([c])
    if w:
        emit(dic[w])
    emit(257)
    if nacc:
        out.append((acc << (8 - nacc)) & 0xFF)
    return bytes(out)


def png_predict(data, cols, colors=1, bpc=8):
    bpp = max(1, colors * bpc // 8)
    rowlen = (cols * colors * bpc + 7) // 8
    res = bytearray()
    prev = bytearray(rowlen)
    for i in range(0, len(data) - len(data) % rowlen, rowlen):
        row = data[i:i + rowlen]
        t = (i // rowlen) % 5
        res.append(t)
        for j in range(rowlen):
            a = row[j - bpp] if j >= bpp else 0
            b = prev[j]
            c = prev[j - bpp] if j >= bpp else 0
            if t == 0:
                v = row[j]
            elif t == 1:
                v = row[j] - a
            elif t == 2:
                v = row[j] - b
            elif t == 3:
                v = row[j] - (a + b) // 2
            else:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                v = row[j] - (a if pa <= pb and pa <= pc else b if pb <= pc else c)
            res.append(v & 0xFF)
        prev = bytearray(row)
    return bytes(res)


def rl_encode(d):
    o = bytearray()
    i = 0
    while i < len(d):
        j = i
        while j < len(d) and j - i < 128 and d[j] == d[i]:
            j += 1
        if j - i >= 2:
            o += bytes([257 - (j - i), d[i]])
            i = j
            continue
        j = i + 1
        while j < len(d) and j - i < 128 and not (j + 1 < len(d) and d[j] == d[j + 1]):
            j += 1
        o += bytes([j - i - 1]) + d[i:j]
        i = j
    return bytes(o + b'\x80')


def filter_seeds(pdfs):
    texts = [b'Hello, world\n' * 20, bytes(range(256)) * 4,
             bytes(rnd.randrange(256) for _ in range(3000)), b'\x00' * 2000 + b'\xff' * 100]
    for i, t in enumerate(texts):
        put('filter_flate', 'plain%d' % i, b'\n' + zlib.compress(t))
        put('filter_lzw', 'early%d' % i, b'\n' + lzw_encode(t))
        put('filter_lzw', 'late%d' % i, b'/DecodeParms << /EarlyChange 0 >>\n' + lzw_encode(t, 0))
        put('filter_ascii85', 'a85-%d' % i, b'\n' + base64.a85encode(t, wrapcol=72) + b'~>')
        put('filter_asciihex', 'ahx-%d' % i, b'\n' + t[:800].hex().encode() + b'>')
        put('filter_runlength', 'rl-%d' % i, b'\n' + rl_encode(t))
    img = bytes((x * 3 + y * 5) & 0xFF for y in range(20) for x in range(30))
    for colors, bpc, cols in ((1, 8, 30), (3, 8, 10), (1, 1, 240), (2, 16, 7), (4, 2, 15)):
        parms = b'/DecodeParms << /Predictor %%d /Colors %d /BitsPerComponent %d /Columns %d >>' % (
            colors, bpc, cols)
        put('filter_flate', 'png-%d-%d-%d' % (colors, bpc, cols),
            parms % 12 + b'\n' + zlib.compress(png_predict(img, cols, colors, bpc)))
        put('filter_flate', 'tiff-%d-%d-%d' % (colors, bpc, cols), parms % 2 + b'\n' + zlib.compress(img))
        put('filter_lzw', 'png-%d-%d-%d' % (colors, bpc, cols),
            parms % 15 + b'\n' + lzw_encode(png_predict(img, cols, colors, bpc)))
    # a chain of filters on one stream
    put('filter_flate', 'chain', b'/Filter [/FlateDecode /ASCIIHexDecode]\n' +
        zlib.compress(b'414243>'))
    # JPEG and JPEG 2000 data found in the corpus PDFs
    nj = nx = 0
    for name, data in sorted(pdfs.items()):
        for m in re.finditer(rb'\xff\xd8\xff', data):
            end = data.find(b'\xff\xd9', m.start())
            if end > 0 and end - m.start() < LIMIT and nj < 40:
                put('filter_dct', 'found-%d' % nj, b'\n' + data[m.start():end + 2])
                nj += 1
        for m in re.finditer(rb'\x00\x00\x00\x0cjP  \r\n\x87\n|\xff\x4f\xff\x51', data):
            end = data.find(b'endstream', m.start())
            if end > 0 and end - m.start() < LIMIT and nx < 40:
                put('filter_jpx', 'found-%d' % nx, b'\n' + data[m.start():end].rstrip(b'\r\n'))
                nx += 1
    if have('opj_compress'):
        for w, h, comps in ((16, 8, 1), (9, 7, 3)):
            src = os.path.join(tmp, 'img.pgm' if comps == 1 else 'img.ppm')
            with open(src, 'wb') as f:
                f.write(b'P%d\n%d %d\n255\n' % (5 if comps == 1 else 6, w, h) +
                        bytes(rnd.randrange(256) for _ in range(w * h * comps)))
            for ext in ('jp2', 'j2k'):
                dst = os.path.join(tmp, 'img.' + ext)
                r = subprocess.run(['opj_compress', '-i', src, '-o', dst], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
                if r.returncode == 0:
                    with open(dst, 'rb') as f:
                        put('filter_jpx', 'made-%dx%dx%d.%s' % (w, h, comps, ext), b'\n' + f.read())


# ---------------------------------------------------------------- option lists

OPTLISTS = [
    (0, b'bool text={a b c} words={x=y z} token=abc name=n password={s e c} mode=fast perm={noprint nocopy}'),
    (0, b'count={auto 3 4} ratio=0.5 width={10% 20r 3 -4} pairs={1 2 3 4} odd={1 2 3} document=1'),
    (0, b'path={0 0 10 10 20 0} box={0 0 10 10} curve={0 0 1 1 2 2 3 3} circle={0 0 5 5} char=U+0041 '
        b'strhandle=4 font={1 2} nobool text[3]=abc special'),
    (0, b'text={\\{\\}} words={"a" {b}} char={&#x41; &#65; A} count=0x10'),
    (1, b'logging={disable} kqzrun=true hastobepos=false searchpath={/a /b} mmiolimit=10'),
    (1, b'apitextformat=utf8 filenamehandling=unicode userlog={x} binding={C}'),
    (2, b'wrappercall=true'),
    (3, b'password={pw} repair=force requiredmode=minimum xmppolicy=ignoreinvalid shrug copy inmemory'),
    (4, b''),
    (5, b'input=0 objectstreams=none optimize={streams resources} masterpassword=m userpassword=u '
        b'encryption=algo11 permissions={noprint nocopy plainmetadata} sacrifice={pdfa fields}'),
    (5, b'input=1 docinfo={Title {A title} Author me} flush=heavy keylength=128 linearize=false limitcheck'),
    (6, b'password=secret'),
    (7, b'password=x'),
]


def optlist_seeds():
    for i, (table, text) in enumerate(OPTLISTS):
        put('optlist', 'list%d' % i, bytes([table]) + text)


# ---------------------------------------------------------------- query paths

KRUX_PATHS = [
    '/Root/Pages/Count', '/Info/Title', '/Root/AcroForm/Fields[0]/T', '/Root/Names/Dests',
    'pages[0]/width', 'pages[1]/height', 'pages[0]/rect', 'pages[0]/annots[0]/rect',
    'pages[0]/label', 'pages[0]/usespagetransparency', 'pages[0]/contents', 'pages',
    'fields[0]/fullname', 'fields[1]/value', 'fields[1]/exportvalue[0]', 'fields',
    'fillablefields', 'signaturefields', 'bookmarks[0]/Title', 'bookmarks[0]/destpage',
    'names/Dests[0]', 'pdfversion', 'fullpdfversion', 'pdfversionstring', 'filesize',
    'kruxmode', 'kruxmodename', 'tagged', 'encrypt/algorithm', 'pdfa', 'pdfx', 'revisions',
    'linearized', 'usagerights', 'major', 'minor', 'revision', 'version',
    '/Root/Metadata', '/Root/PageLabels/Nums[1]/S', 'objects[3]/Type', '/Root/Lang',
    'pages[0]/colorspaces[0]', 'pages[0]/fonts[0]/name', 'pages[0]/extgstates[0]/CA',
    'pages[0]/images[0]/Width', 'pages[0]/usesanytransparency', '/Root/Outlines/First/Title',
]


def krux_seeds(pdfs):
    for i, path in enumerate(KRUX_PATHS):
        put('krux_path', 'path%d' % i, bytes([i % 12]) + path.encode())
    for i, name in enumerate(['one', 'tree', 'one-objstm', 'one-r4']):
        if name in pdfs:
            put('krux_path', 'doc-' + name, bytes([i]) + KRUX_PATHS[i].encode() + b'\n' + pdfs[name])
    # krux_walk: the PDF alone, every page asked by the target
    for name, data in sorted(pdfs.items()):
        put('krux_walk', name, data)


# ------------------------------------------------------------- page content

CONTENT_SEEDS = [
    b'q 1 0 0 1 72 720 cm BT /F1 12 Tf (Hello) Tj ET Q\n0 0 m 100 100 l S\n',
    b'BT /F1 10 Tf 0 0 Td [(A) -120 (B)] TJ T* (C) \' 1 2 (D) " ET\n',
    b'/CS0 cs 0.5 0.2 0.1 sc /CS1 CS 1 SC /GS0 gs /Im0 Do /Sh0 sh\n',
    b'BI /W 2 /H 2 /BPC 8 /CS /G /F /AHx ID 00ff00ff> EI Q\n',
    b'BI /W 1 /H 1 /BPC 1 /IM true ID \x80 EI\n',
    b'/OC /MC0 BDC q 0 0 10 10 re W n Q EMC BX /Foo 1 2 baz EX\n',
    b'0 g 1 0 0 RG 2 w 1 J 0 j [3 1] 0 d 10 M 0 i /RI0 ri\n',
    b'1 0 0 1 0 0 cm 0 0 m 1 1 2 2 3 3 c 4 4 5 5 v 6 6 7 7 y h f* B b* n\n',
    b'd0 d1 0 0 0 0 10 10 d1 [<01> 4294967297 -2147483649 .5 -.] TJ\n',
]


def content_seeds():
    for i, data in enumerate(CONTENT_SEEDS):
        put('content', 'ops%d' % i, data)


# -------------------------------------------------------------------- CMaps

CMAP_HEAD = (b'/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n'
             b'/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 2 >> def\n'
             b'/CMapName /Test def\n1 begincodespacerange <00> <80> endcodespacerange\n')
CMAP_TAIL = b'endcmap CMapName currentdict /CMap defineresource pop end end\n'

CMAP_SEEDS = [
    (0, b'2 begincidrange <20> <7e> 1 <8140> <817e> 633 endcidrange\n'),
    (0, b'/90ms-RKSJ-H usecmap\n1 begincidchar <41> 34 endcidchar\n'),
    (1, b'2 beginbfchar <0001> <0041> <0002> <D835DC00> endbfchar\n'),
    (2, b'1 beginbfrange <20> <22> [<0061> <0062> <0063>] endbfrange\n'),
    (2, b'1 beginbfrange <00> <ff> <4E00> endbfrange 1 beginnotdefrange <00> <1f> 1 endnotdefrange\n'),
]


def cmap_seeds():
    for i, (kind, body) in enumerate(CMAP_SEEDS):
        put('cmap', 'cmap%d' % i, bytes([kind]) + CMAP_HEAD + body + CMAP_TAIL)


def main():
    pdfs = pdf_seeds()
    content_seeds()
    cmap_seeds()
    krux_seeds(pdfs)
    xmp_seeds(pdfs)
    icc_seeds()
    fax_seeds()
    filter_seeds(pdfs)
    optlist_seeds()
    shutil.rmtree(tmp, ignore_errors=True)
    for t in sorted(counts):
        print('%-18s %d seeds' % (t, counts[t]))


main()
