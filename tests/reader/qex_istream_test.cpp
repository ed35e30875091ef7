/* Tests of the decoded input streams: every filter on fixtures a script makes
 * (python zlib with PNG and TIFF predictors, hand-made ASCIIHex, ASCII85,
 * RunLength and LZW data, a libjpeg JPEG, tiffcp fax strips, opj_compress
 * JPEG 2000 files), compared with independently computed bytes and with
 * qpdf's decoding; chain rules, DecodeParms, stream lengths, page contents,
 * unget, the output cap against a Flate bomb, and damaged data. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "qev.h"
#include "qex_istream.h"
#include "vkc.h"
#include "pdf_fixture.h"
#include "test_support.h"

namespace {

using zt::have_tool;

// Python generator run as "python3 gen.py dir [jpeg]". It writes each expected output to name.exp,
// the object bodies to objects.bin and one manifest line per case: name, object number, flags,
// mode, arg, qpdf flag. SetUpTestSuite reads these fields in that order, split on whitespace, so
// no arg may contain a blank; hence the underscores in the dct_cut text. Fixture objects are
// numbered from 20, leaving 1 to 14 for helper objects and the page tree. A seeded Random(1234)
// makes identical data on every run. Without tiffcp or opj_compress, those cases are left out of
// the manifest.
const char *fixture_script = R"PY(
import sys, os, zlib, random, base64, struct, subprocess
out = sys.argv[1]
jpeg = sys.argv[2] if len(sys.argv) > 2 else ''
rnd = random.Random(1234)
objs = {}
manifest = []

def add(num, dict_text, data=None):
    objs[num] = (dict_text, data)

nextnum = [20]
def fixture(name, dict_entries, data, mode, arg='-', flags=0, qpdf=False, length=None):
    n = nextnum[0]; nextnum[0] += 1
    if length is None:
        length = '%d' % len(data)
    d = '<< /Length %s %s >>' % (length, dict_entries)
    add(n, d, data)
    if mode == 'bytes':
        fn = os.path.join(out, name + '.exp')
        open(fn, 'wb').write(arg)
        arg = fn
    manifest.append('%s %d %d %s %s %d' % (name, n, flags, mode, arg, 1 if qpdf else 0))
    return n

# ---------------- simple filters ----------------
fixture('ahx_hello', '/Filter /ASCIIHexDecode', b'48656C6C6F>', 'bytes', b'Hello', qpdf=True)
fixture('ahx_odd', '/Filter /AHx', b'414>', 'bytes', b'\x41\x40', qpdf=True)
fixture('ahx_ws_noend', '/Filter /ASCIIHexDecode', b'48 65\n6c\t6C6f', 'bytes', b'Hello')
fixture('ahx_bad', '/Filter /ASCIIHexDecode', b'48G1>', 'error', '4378')
fixture('a85_hello', '/Filter /ASCII85Decode', b'87cURD]j7BEbo7~>', 'bytes', b'Hello world', qpdf=True)
data = bytes(rnd.randrange(256) for _ in range(997)) + bytes(8) + b'tail'
enc = base64.a85encode(data, wrapcol=60) + b'~>'
fixture('a85_random', '/Filter /A85', enc, 'bytes', data, qpdf=True)
fixture('a85_single', '/Filter /ASCII85Decode', b'87cURA~>', 'error', '4300')
fixture('a85_badchar', '/Filter /ASCII85Decode', b'87cU{RA~>', 'error', '4300')
fixture('rl_spec', '/Filter /RunLengthDecode', bytes([2, 0x61, 0x62, 0x63, 0xFE, 0x78, 0x80]), 'bytes', b'abcxxx', qpdf=True)

def rl_encode(d):
    o = bytearray(); i = 0
    while i < len(d):
        j = i
        while j < len(d) and j - i < 128 and d[j] == d[i]: j += 1
        if j - i >= 2:
            o += bytes([257 - (j - i), d[i]]); i = j; continue
        j = i
        while j < len(d) and j - i < 128 and not (j + 1 < len(d) and d[j] == d[j + 1]): j += 1
        if j == i: j = i + 1
        o += bytes([j - i - 1]) + d[i:j]; i = j
    return bytes(o) + b'\x80'
data = b''.join(bytes([rnd.randrange(4)]) * rnd.randrange(1, 300) for _ in range(60)) + bytes(rnd.randrange(256) for _ in range(500))
fixture('rl_random', '/Filter /RL', rl_encode(data), 'bytes', data, qpdf=True)
fixture('rl_trunc', '/Filter /RunLengthDecode', bytes([5, 0x61, 0x62]), 'error', '4326')
fixture('rl_noeod', '/Filter /RunLengthDecode', bytes([1, 0x61, 0x62, 0xFF, 0x7A]), 'bytes', b'abzz')

# ---------------- Flate and predictors ----------------
text = b''.join(b'line %d of some text\n' % i for i in range(700))
fixture('flate_plain', '/Filter /FlateDecode', zlib.compress(text), 'bytes', text, qpdf=True)
bad = bytearray(zlib.compress(text)); bad[-1] ^= 0x55
fixture('flate_badadler', '/Filter /Fl', bytes(bad), 'bytes', text)
fixture('flate_raw_chain', '/Filter [/FlateDecode /ASCIIHexDecode]', zlib.compress(text.hex().encode() + b'>'), 'bytes', text, flags=4)
hexed = zlib.compress(text).hex().encode() + b'>'
fixture('ahx_flate_stop', '/Filter [/ASCIIHexDecode /FlateDecode]', hexed, 'bytes', zlib.compress(text), flags=4)
fixture('ahx_flate_full', '/Filter [/ASCIIHexDecode /FlateDecode]', hexed, 'bytes', text, qpdf=True)
fixture('flate_garbage', '/Filter /FlateDecode', b'this is not deflated', 'error', '4204')

def paeth(a, b, c):
    p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc: return a
    if pb <= pc: return b
    return c

def png_encode(img_rows, bpp, types):
    o = bytearray(); prev = bytes(len(img_rows[0]))
    for r, row in enumerate(img_rows):
        t = types[r % len(types)]; f = bytearray()
        for i in range(len(row)):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]; c = prev[i - bpp] if i >= bpp else 0
            pr = [0, a, b, (a + b) // 2, paeth(a, b, c)][t]
            f.append((row[i] - pr) & 0xFF)
        o.append(t); o += f; prev = row
    return bytes(o)

for (colors, bpc, cols, rows, pred) in [(3, 8, 7, 9, 12), (1, 8, 4, 6, 12), (2, 16, 5, 5, 15), (1, 1, 13, 7, 10), (4, 2, 3, 6, 11), (1, 4, 9, 5, 14)]:
    rowbytes = (colors * bpc * cols + 7) // 8
    bpp = (colors * bpc + 7) // 8
    img = [bytes(rnd.randrange(256) for _ in range(rowbytes)) for _ in range(rows)]
    enc = png_encode(img, bpp, [0, 1, 2, 3, 4, 2, 1])
    name = 'png_c%d_b%d_w%d' % (colors, bpc, cols)
    dp = '/DecodeParms << /Predictor %d /Colors %d /BitsPerComponent %d /Columns %d >>' % (pred, colors, bpc, cols)
    fixture(name, '/Filter /FlateDecode ' + dp, zlib.compress(enc), 'bytes', b''.join(img), qpdf=(bpc == 8))
# a row cut short at the end
img = [bytes(rnd.randrange(256) for _ in range(12)) for _ in range(3)]
enc = png_encode(img, 3, [4])
fixture('png_cut', '/Filter /FlateDecode /DecodeParms << /Predictor 12 /Colors 3 /Columns 4 >>', zlib.compress(enc[:-5]), 'bytes', b''.join(img)[:-5])
enc = bytearray(png_encode(img, 3, [1])); enc[13] = 5
fixture('png_type5', '/Filter /FlateDecode /DecodeParms << /Predictor 12 /Colors 3 /Columns 4 >>', zlib.compress(bytes(enc)), 'error', '4300')

def getbits(row, pos, n):
    v = 0
    for k in range(n):
        b = pos + k
        v = (v << 1) | ((row[b >> 3] >> (7 - (b & 7))) & 1)
    return v
def setbits(row, pos, n, v):
    for k in range(n):
        b = pos + k; bit = (v >> (n - 1 - k)) & 1
        if bit: row[b >> 3] |= 0x80 >> (b & 7)
        else: row[b >> 3] &= ~(0x80 >> (b & 7)) & 0xFF
def tiff_encode(img, colors, bpc, cols):
    o = bytearray(); mask = (1 << bpc) - 1
    for row in img:
        r = bytearray(row); prev = [0] * colors
        for i in range(cols * colors):
            c = i % colors; v = getbits(row, i * bpc, bpc)
            setbits(r, i * bpc, bpc, (v - prev[c]) & mask); prev[c] = v
        o += r
    return bytes(o)
for (colors, bpc, cols, rows) in [(3, 8, 6, 5), (1, 4, 5, 4), (2, 16, 3, 4), (1, 1, 11, 3), (3, 2, 7, 3)]:
    rowbytes = (colors * bpc * cols + 7) // 8
    img = []
    for _ in range(rows):
        r = bytearray(rnd.randrange(256) for _ in range(rowbytes))
        used = colors * bpc * cols
        if used % 8: r[-1] &= (0xFF << (8 - used % 8)) & 0xFF
        img.append(bytes(r))
    enc = tiff_encode(img, colors, bpc, cols)
    dp = '/DecodeParms << /Predictor 2 /Colors %d /BPC %d /Columns %d >>' % (colors, bpc, cols)
    fixture('tiff_c%d_b%d_w%d' % (colors, bpc, cols), '/Filter /FlateDecode ' + dp, zlib.compress(enc), 'bytes', b''.join(img), qpdf=(bpc == 8))

fixture('pred_unsupported', '/Filter /FlateDecode /DecodeParms << /Predictor 3 >>', zlib.compress(text), 'null', '4310')
fixture('pred_overflow', '/Filter /FlateDecode /DecodeParms << /Predictor 12 /Colors 1073741824 /BitsPerComponent 16 /Columns 1073741824 >>', zlib.compress(text), 'error', '4393')
fixture('pred_rowhuge', '/Filter /FlateDecode /DecodeParms << /Predictor 2 /Colors 65536 /BitsPerComponent 16 /Columns 65536 >>', zlib.compress(text), 'error', '4393')
fixture('bpc_bad', '/Filter /FlateDecode /DecodeParms << /Predictor 12 /BitsPerComponent 3 >>', zlib.compress(text), 'error', '4300')

# ---------------- LZW ----------------
def lzw_encode(d, early=1):
    # the decoder adds each entry one code later than the encoder, so the
    # encoder switches widths one entry later than EarlyChange says
    bits = []
    def put(code, n):
        bits.append((code, n))
    table = {bytes([i]): i for i in range(256)}
    nxt = 258; n = 9
    put(256, n)
    w = b''
    for ch in d:
        c = bytes([ch])
        if w + c in table:
            w = w + c; continue
        put(table[w], n)
        table[w + c] = nxt; nxt += 1
        if nxt + early - 1 == (1 << n) and n < 12: n += 1
        if nxt >= 4094:
            put(256, n); table = {bytes([i]): i for i in range(256)}; nxt = 258; n = 9
        w = c
    if w:
        put(table[w], n)
        nxt += 1
        if nxt + early - 1 == (1 << n) and n < 12: n += 1
    put(257, n)
    acc = 0; cnt = 0; o = bytearray()
    for code, k in bits:
        acc = (acc << k) | code; cnt += k
        while cnt >= 8:
            cnt -= 8; o.append((acc >> cnt) & 0xFF)
    if cnt: o.append((acc << (8 - cnt)) & 0xFF)
    return bytes(o)
ldata = b''.join(b'abcabcabd %d ' % (i % 37) for i in range(2500)) + bytes(rnd.randrange(256) for _ in range(3000))
fixture('lzw_early1', '/Filter /LZWDecode', lzw_encode(ldata, 1), 'bytes', ldata, qpdf=True)
fixture('lzw_early0', '/Filter /LZW /DecodeParms << /EarlyChange 0 >>', lzw_encode(ldata, 0), 'bytes', ldata, qpdf=True)
fixture('lzw_early_mismatch', '/Filter /LZWDecode', lzw_encode(ldata, 0), 'nocrash')
fixture('lzw_spec', '/Filter /LZWDecode', bytes([0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01]), 'bytes', bytes([45, 45, 45, 45, 45, 65, 45, 45, 45, 66]), qpdf=True)
img = [bytes(rnd.randrange(256) for _ in range(15)) for _ in range(4)]
fixture('lzw_tiff', '/Filter /LZWDecode /DecodeParms << /Predictor 2 /Colors 3 /Columns 5 >>', lzw_encode(tiff_encode(img, 3, 8, 5)), 'bytes', b''.join(img))
# clear, then code 300 where only a literal byte may follow a clear
fixture('lzw_badcode', '/Filter /LZWDecode', bytes([0x80, 0x4B, 0x00]), 'error', '4300')
# a stream that stops inside a code without an end-of-data code
fixture('lzw_cut', '/Filter /LZWDecode', bytes([0x80, 0x10]), 'error', '4326')

# ---------------- chain rules ----------------
fixture('jbig2_null', '/Filter /JBIG2Decode', b'rawjbig2', 'null', '-')
fixture('jbig2_keep', '/Filter /JBIG2Decode', b'rawjbig2', 'bytes', b'rawjbig2', flags=2)
fixture('ahx_jbig2_keep', '/Filter [/AHx /JBIG2Decode]', b'616263>', 'bytes', b'abc', flags=2)
fixture('dp_eleven', '/Filter /FlateDecode /DecodeParms [null null null null null null null null null null null]', zlib.compress(text), 'error', '4382')
fixture('filter_eleven', '/Filter [' + '/AHx ' * 11 + ']', b'41>', 'error', '4302')
ten = b'Z'
for _ in range(10): ten = ten.hex().encode() + b'>'
fixture('filter_ten', '/Filter [' + '/AHx ' * 10 + ']', ten, 'bytes', b'Z', qpdf=True)
fixture('dp_array', '/Filter [/AHx /FlateDecode] /DecodeParms [null << /Predictor 12 /Columns 4 >>]',
        zlib.compress(png_encode([b'abcd', b'efgh'], 1, [2])).hex().encode() + b'>', 'bytes', b'abcdefgh', qpdf=True)
fixture('length_zero', '/Filter /AHx', b'414243>', 'bytes', b'ABC', length='0')
fixture('length_missing', '', b'some data here', 'bytes', b'some data here', length='/Foo')
fixture('length_negative', '', b'neg data', 'bytes', b'neg data', length='-5')
fixture('length_ref', '', b'by reference', 'bytes', b'by reference', length='10 0 R')
fixture('crypt_identity', '/Filter /Crypt /DecodeParms << /Name /Identity >>', b'plain bytes', 'bytes', b'plain bytes')
fixture('crypt_unknown', '/Filter /Crypt /DecodeParms << /Name /Foo >>', b'plain bytes', 'error', '4372')
fixture('filter_notname', '/Filter 5', b'x', 'error', '4350')
fixture('dp_direct_ok', '/Filter /LZWDecode /DecodeParms 11 0 R', lzw_encode(ldata, 0), 'bytes', ldata)
fixture('dp_ref_direct', '/Filter /LZWDecode /DecodeParms 11 0 R', lzw_encode(ldata, 0), 'error', '4349', flags=32)
fixture('dp_illegal', '/Filter /FlateDecode /DecodeParms << /Predictor 12 ) >>', zlib.compress(text), 'error', '4304')
add(10, '12', None)
add(11, '<< /EarlyChange 0 >>', None)

# decompression bomb: two Flate layers over 2 GB of zeros
c1 = zlib.compressobj(9); inner = bytearray()
chunk = bytes(1 << 20)
for _ in range(256): inner += c1.compress(chunk)
inner += c1.flush()
outer = zlib.compress(bytes(inner), 9)
fixture('flate_bomb', '/Filter [/FlateDecode /FlateDecode]', outer, 'cap', '%d' % int(len(outer) * 3.5 * 3.5 * 1000))

# ---------------- DCT ----------------
if jpeg:
    j = open(jpeg, 'rb').read()
    fixture('dct', '/Filter /DCTDecode /Width 37 /Height 23 /ColorSpace /DeviceRGB /BitsPerComponent 8', j, 'qpdf', '-')
    fixture('dct_cut', '/Filter /DCTDecode', j[:len(j) // 2], 'error', '4392:Premature_end_of_JPEG_file')
    fixture('dct_garbage', '/Filter /DCTDecode', b'\xff\xd8garbage' * 10, 'error', '4392')
    fixture('dct_ahx', '/Filter [/AHx /DCT]', j.hex().encode() + b'>', 'qpdf', '-')

# ---------------- CCITT (tiffcp) ----------------
def write_tiff(path, w, h, pix):
    rb = (w + 7) // 8
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 1), (259, 3, 1, 1), (262, 3, 1, 0),
               (273, 4, 1, 0), (277, 3, 1, 1), (278, 4, 1, h), (279, 4, 1, rb * h)]
    ifd_off = 8; data_off = ifd_off + 2 + 12 * len(entries) + 4
    b = bytearray(b'II*\x00' + struct.pack('<I', ifd_off))
    b += struct.pack('<H', len(entries))
    for tag, typ, cnt, val in entries:
        if tag == 273: val = data_off
        if typ == 3: b += struct.pack('<HHIHH', tag, typ, cnt, val, 0)
        else: b += struct.pack('<HHII', tag, typ, cnt, val)
    b += struct.pack('<I', 0)
    b += pix
    open(path, 'wb').write(b)
def read_strip(path):
    b = open(path, 'rb').read()
    ifd = struct.unpack('<I', b[4:8])[0]; n = struct.unpack('<H', b[ifd:ifd + 2])[0]
    offs = cnts = None
    for i in range(n):
        tag, typ, cnt, val = struct.unpack('<HHII', b[ifd + 2 + 12 * i: ifd + 14 + 12 * i])
        if typ == 3: val &= 0xFFFF
        if tag == 273: offs = val
        if tag == 279: cnts = val
    return b[offs:offs + cnts]
try:
    w, h = 203, 31; rb = (w + 7) // 8
    pix = bytearray(rb * h)
    for y in range(h):
        for x in range(w):
            if (x * x + y * 7) % 29 < 9 or x == y: pix[y * rb + x // 8] |= 0x80 >> (x % 8)
    write_tiff(out + '/raw.tif', w, h, bytes(pix))
    for opt, K in (('g4', -1), ('g3:2d', 4), ('g3:1d', 0)):
        subprocess.run(['tiffcp', '-r', str(h), '-c', opt, out + '/raw.tif', out + '/enc.tif'], check=True)
        strip = read_strip(out + '/enc.tif')
        fixture('ccitt_' + opt.replace(':', '_'), '/Filter /CCITTFaxDecode /Width %d /Height %d /DecodeParms << /K %d /Columns %d /BlackIs1 true >>' % (w, h, K, w), strip, 'bytes', bytes(pix))
    fixture('ccitt_noheight', '/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns %d >>' % w, strip, 'error', '4386')
    fixture('ccitt_cols', '/Filter /CCITTFaxDecode /Height 5 /DecodeParms << /K -1 /Columns -3 >>', strip, 'error', '4300')
except (OSError, subprocess.CalledProcessError) as e:
    sys.stderr.write('tiffcp unavailable: %s\n' % e)

# ---------------- JPX (opj_compress) ----------------
def write_rgba_tiff(path, w, h, pix):
    # 8-bit RGB with one unassociated alpha sample, one strip
    bps_off = 8; ifd_off = 16
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 4, bps_off), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, 0), (277, 3, 1, 4), (278, 4, 1, h), (279, 4, 1, len(pix)), (284, 3, 1, 1), (338, 3, 1, 2)]
    data_off = ifd_off + 2 + 12 * len(entries) + 4
    b = bytearray(b'II*\x00' + struct.pack('<I', ifd_off)) + struct.pack('<HHHH', 8, 8, 8, 8)
    b += struct.pack('<H', len(entries))
    for tag, typ, cnt, val in entries:
        if tag == 273: val = data_off
        if typ == 3 and cnt == 1: b += struct.pack('<HHIHH', tag, typ, cnt, val, 0)
        else: b += struct.pack('<HHII', tag, typ, cnt, val)
    b += struct.pack('<I', 0) + pix
    open(path, 'wb').write(b)
def opj(src, dst, extra=()):
    subprocess.run(['opj_compress', '-n', '2', '-i', src, '-o', dst] + list(extra), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    w, h = 19, 11
    rgb = bytes(rnd.randrange(256) for _ in range(w * h * 3))
    open(out + '/rgb.ppm', 'wb').write(b'P6\n%d %d\n255\n' % (w, h) + rgb)
    opj(out + '/rgb.ppm', out + '/rgb.jp2')
    opj(out + '/rgb.ppm', out + '/rgb.j2k')
    fixture('jpx_rgb', '/Filter /JPXDecode /Width %d /Height %d' % (w, h), open(out + '/rgb.jp2', 'rb').read(), 'bytes', rgb)
    fixture('jpx_rgb_raw', '/Filter /JPXDecode /Width %d /Height %d' % (w, h), open(out + '/rgb.j2k', 'rb').read(), 'bytes', rgb)
    g4 = bytes(rnd.randrange(16) for _ in range(w * h))
    open(out + '/g4.raw', 'wb').write(g4)
    opj(out + '/g4.raw', out + '/g4.jp2', ['-F', '%d,%d,1,4,u' % (w, h)])
    fixture('jpx_4bit', '/Filter /JPXDecode', open(out + '/g4.jp2', 'rb').read(), 'bytes', bytes(v * 17 for v in g4))
    g16 = bytes(rnd.randrange(256) for _ in range(w * h * 2))
    open(out + '/g16.pgm', 'wb').write(b'P5\n%d %d\n65535\n' % (w, h) + g16)
    opj(out + '/g16.pgm', out + '/g16.jp2')
    fixture('jpx_16bit', '/Filter /JPXDecode', open(out + '/g16.jp2', 'rb').read(), 'bytes', g16)
    rgba = bytes(rnd.randrange(256) for _ in range(w * h * 4))
    write_rgba_tiff(out + '/rgba.tif', w, h, rgba)
    opj(out + '/rgba.tif', out + '/rgba.jp2')
    rgb_only = b''.join(rgba[i:i + 3] for i in range(0, len(rgba), 4))
    fixture('jpx_alpha', '/Filter /JPXDecode', open(out + '/rgba.jp2', 'rb').read(), 'bytes', rgb_only)
    jp = open(out + '/rgb.jp2', 'rb').read()
    fixture('jpx_cut', '/Filter /JPXDecode', jp[:len(jp) // 3], 'error', '4395')
    fixture('jpx_magic', '/Filter /JPXDecode', b'not a jpeg 2000 file', 'error', '4395')
    fixture('jpx_short', '/Filter /JPXDecode', b'\x00\x00\x00\x0c', 'error', '4395')
    fixture('jpx_stop', '/Filter /JPXDecode', jp, 'bytes', jp, flags=4)
except (OSError, subprocess.CalledProcessError) as e:
    sys.stderr.write('opj_compress unavailable: %s\n' % e)

# ---------------- damaged data: must end without a crash ----------------
bases = [('/Filter /FlateDecode /DecodeParms << /Predictor 12 /Colors 3 /Columns 7 >>', zlib.compress(png_encode([bytes(21)] * 40, 3, [1, 2, 3, 4]))),
         ('/Filter /LZWDecode', lzw_encode(ldata[:3000])),
         ('/Filter /ASCII85Decode', base64.a85encode(ldata[:500]) + b'~>'),
         ('/Filter /RunLengthDecode', rl_encode(ldata[:800])),
         ('/Filter /ASCIIHexDecode', ldata[:300].hex().encode()),
         ('/Filter /FlateDecode /DecodeParms << /Predictor 2 /Colors 3 /BPC 4 /Columns 9 >>', zlib.compress(bytes(range(256)) * 4))]
if jpeg: bases.append(('/Filter /DCTDecode', open(jpeg, 'rb').read()))
for name in ('rgb.jp2', 'rgb.j2k'):
    if os.path.exists(out + '/' + name): bases.append(('/Filter /JPXDecode', open(out + '/' + name, 'rb').read()))
try:
    bases.append(('/Filter /CCITTFaxDecode /Height 31 /DecodeParms << /K -1 /Columns 203 /BlackIs1 true >>', read_strip(out + '/enc.tif')))
except OSError:
    pass
k = 0
for dictx, d in bases:
    for i in range(30):
        m = bytearray(d)
        how = i % 3
        if how == 0: m = m[:rnd.randrange(len(m))]
        elif how == 1:
            for _ in range(rnd.randrange(1, 8)):
                if m: m[rnd.randrange(len(m))] = rnd.randrange(256)
        else: m = bytearray(rnd.randrange(256) for _ in range(rnd.randrange(1, 2000)))
        fixture('fuzz%d' % k, dictx, bytes(m), 'nocrash'); k += 1

# ---------------- page contents ----------------
add(12, '<< /Length 5 >>', b'q 1 w')
add(13, '<< /Length 3 >>', b'Q Q')
add(14, '<< /Length 11 /Filter /AHx >>', b'4142434445>')
add(1, '<< /Type /Catalog /Pages 2 0 R >>')
add(2, '<< /Type /Pages /Kids [3 0 R] /Count 1 >>')
add(3, '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents [null 12 0 R 13 0 R 14 0 R] >>')
add(4, '<< /Length 8 /Filter /JBIG2Decode >>', b'whatever')
add(5, '[12 0 R 4 0 R]')
add(6, '[null 12 0 R 9999 0 R 13 0 R /Foo]')

# the object bodies, each after a line "number length", in order; the test
# writes the file around them
with open(out + '/objects.bin', 'wb') as f:
    for n in sorted(objs):
        d, data = objs[n]
        body = d.encode() + (b'\nstream\n' + data + b'\nendstream' if data is not None else b'')
        f.write(b'%d %d\n' % (n, len(body)) + body)
open(out + '/manifest.txt', 'w').write('\n'.join(manifest) + '\n')

)PY";

/* A 37x23 RGB JPEG made with libjpeg's compressor. */
bool write_jpeg(const std::string &path)
{
    // A file that cannot be created gives false; the caller then passes an empty JPEG path and the
    // script makes no DCT cases.
    FILE *f = fopen(path.c_str(), "wb");
    if (f == NULL) return false;
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr err;
    // libjpeg's standard error manager ends the process on a fatal error, so a compression failure
    // never reaches the return false.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    // Size and colour space must be set before jpeg_set_defaults, which chooses its defaults from
    // in_color_space.
    c.image_width = 37;
    c.image_height = 23;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    // TRUE limits the quantisation tables to baseline values.
    jpeg_set_quality(&c, 90, TRUE);
    // TRUE writes complete tables, so the file decodes on its own.
    jpeg_start_compress(&c, TRUE);
    unsigned char row[37 * 3];
    // jpeg_write_scanlines advances next_scanline, which ends the loop after 23 rows.
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < 37; x++) {
            // A fixed pattern that needs no input image; the casts keep the low 8 bits. At x = 2
            // on scanline 3 the pixel is (14, 33, 5).
            row[x * 3] = (unsigned char) (x * 7);
            row[x * 3 + 1] = (unsigned char) (c.next_scanline * 11);
            row[x * 3 + 2] = (unsigned char) ((x ^ c.next_scanline) * 5);
        }
        JSAMPROW r = row;
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    // The compressor is destroyed before the FILE it writes to is closed.
    jpeg_destroy_compress(&c);
    fclose(f);
    return true;
}

// One manifest line, naming a fixture object and what reading it must produce.
struct Case {
    std::string name;
    // Object number of the stream in fixtures.pdf.
    int64_t obj;
    // Passed unchanged to qev_istr_open; the script uses 0, 2, 4 and 32.
    int flags;
    // One of bytes, qpdf, error, null, cap or nocrash; FixturesDecodeAsExpected branches on it and
    // fails on anything else.
    std::string mode;
    // Meaning depends on mode: path of the .exp file, an error number optionally followed by
    // ":text", an exact output size, or "-" for nothing to check.
    std::string arg;
    // Set when qpdf's decoding of the object must also equal the expected bytes.
    bool qpdf;
};

// What decode saw; reset at the start of every call, so one Result serves a whole loop.
struct Result {
    // Core error number after a caught error or a refused open; 0 otherwise.
    int err = 0;
    // True when qev_istr_open returned NULL instead of a stream.
    bool null = false;
    std::string msg;
    std::string data;
};

// Closes inside its own try block and drops any error, so cleanup after a caught error cannot
// raise again.
void close_quietly(vkc_core *core, qev_istr *s)
{
    VKC_TRY(core) { qev_istr_close(s); }
    if (VKC_CATCH(core)) {
    }
}

/* Opens object n as a stream and reads it whole in pieces of piece bytes,
 * at most limit bytes. */
void decode(qev *q, int64_t n, int flags, size_t piece, Result *r, int64_t limit = INT64_MAX)
{
    // The stream handle is volatile because it changes inside VKC_TRY and is read again in the
    // VKC_CATCH branch.
    vkc_core *core = q->core;
    qev_istr *volatile s = NULL;
    // Static, so 64 KiB stays off the stack; callers must pass piece of at most this size, and
    // decode is not reentrant.
    static unsigned char buf[65536];
    r->err = 0;
    r->null = false;
    r->data.clear();
    r->msg.clear();
    // Clears the error number, so a number read after a NULL open belongs to this call and not to
    // an earlier case.
    vkc_init_errnum(core);
    VKC_TRY(core)
    {
        qev_src_goto_obj(q, n);
        s = qev_istr_open(q, flags);
        // A refusal arrives as NULL rather than an error; any reason is read from the core at the
        // end.
        if (s == NULL) {
            r->null = true;
        } else {
            for (;;) {
                int64_t k = qev_istr_read(s, buf, (int64_t) piece);
                // The limit is checked after each read and before appending, so data stops at most
                // one piece beyond it: with limit 2^28 and piece 1000, at most 2^28 + 1000 bytes.
                // A result of 0 or below ends the loop.
                if (k <= 0 || (int64_t) r->data.size() > limit) break;
                r->data.append((const char *) buf, (size_t) k);
            }
        }
        // s is cleared before closing, so an error raised by the close does not make the catch
        // branch close the same stream a second time.
        qev_istr *t = s;
        s = NULL;
        qev_istr_close(t);
    }
    // Records the error and closes whatever stream was open when it was raised.
    if (VKC_CATCH(core)) {
        r->err = vkc_get_errnum(core);
        r->msg = vkc_get_errmsg(core);
        close_quietly(core, s);
    }
    // A refused open carries its error number too, e.g. pred_unsupported is expected to leave 4310
    // while jbig2_null names none.
    if (r->null) {
        r->err = vkc_get_errnum(core);
        r->msg = vkc_get_errmsg(core);
    }
}

// Read callback for qev_src_make_callback; opaque is the FILE opened in SetUp. A short count means
// end of file or an error.
size_t host_read(void *opaque, void *buffer, size_t size)
{
    return fread(buffer, 1, size, (FILE *) opaque);
}

// Absolute seek callback returning 0 on success and -1 on failure; fseeko takes offsets past 2 GB
// where off_t is 64-bit.
int host_seek(void *opaque, long long position)
{
    return fseeko((FILE *) opaque, (off_t) position, SEEK_SET) == 0 ? 0 : -1;
}

/* Writes dir/fixtures.pdf from the object bodies the script left in
 * dir/objects.bin; false when they cannot be read. */
bool write_fixtures(const std::string &dir)
{
    // objects.bin holds records of the form "n len\n" followed by len bytes of body.
    std::string packed = zt::slurp(dir + "/objects.bin");
    zt::Pdf pdf;
    size_t at = 0;
    while (at < packed.size()) {
        size_t eol = packed.find('\n', at);
        int n = 0;
        size_t len = 0;
        // Stops when a record header is malformed or claims more bytes than remain after its
        // newline. For "20 17\n" the body is the 17 bytes after the newline, and the next record
        // starts right after them.
        if (eol == std::string::npos || sscanf(packed.c_str() + at, "%d %zu", &n, &len) != 2 ||
            len > packed.size() - eol - 1)
            return false;
        pdf.obj(n, packed.substr(eol + 1, len));
        at = eol + 1 + len;
    }
    // The table is finished only once every object has been added.
    pdf.finish_table();
    zt::spit(dir + "/fixtures.pdf", pdf.data);
    // An objects.bin with no records gives false, so the suite is not marked ready.
    return !pdf.entries.empty();
}

// Fixtures are generated once per suite into a temporary directory; each test then gets a fresh
// core and a qev reading fixtures.pdf through the host callbacks.
class IstreamTest : public ::testing::Test {
  protected:
    // Shared by all tests: the temporary directory, the parsed manifest and whether generation
    // succeeded.
    static std::string dir;
    static std::vector<Case> cases;
    static bool ready;

    static void SetUpTestSuite()
    {
        // Each early return leaves ready false, so every test skips instead of failing.
        if (!have_tool("python3")) return;
        // mkdtemp replaces the XXXXXX with a unique suffix in place.
        char tmpl[] = "/tmp/qex_istream_XXXXXX";
        if (mkdtemp(tmpl) == NULL) return;
        dir = tmpl;
        std::string jpeg = dir + "/img.jpg";
        if (!write_jpeg(jpeg)) jpeg = "";
        std::string script = dir + "/gen.py";
        FILE *f = fopen(script.c_str(), "w");
        if (f == NULL) return;
        fputs(fixture_script, f);
        fclose(f);
        // With an empty JPEG path the script sees no second argument and skips the DCT section.
        std::string cmd = "python3 " + script + " " + dir + " " + jpeg;
        if (system(cmd.c_str()) != 0) return;
        if (!write_fixtures(dir)) return;
        std::ifstream m(dir + "/manifest.txt");
        Case c;
        int qp;
        // Reading stops at the first line missing a field; a case is appended after all six fields
        // have been read.
        while (m >> c.name >> c.obj >> c.flags >> c.mode >> c.arg >> qp) {
            c.qpdf = qp != 0;
            cases.push_back(c);
        }
        // Ready only when the manifest produced at least one case.
        ready = !cases.empty();
    }

    static void TearDownTestSuite()
    {
        // Removes the directory only when SetUpTestSuite got far enough to create it.
        if (!dir.empty()) system(("rm -rf " + dir).c_str());
    }

    void SetUp() override
    {
        // Skips before a core exists, so TearDown sees core still null and does nothing.
        if (!ready) GTEST_SKIP() << "fixtures need python3";
        core = zt::new_core();
        ASSERT_NE(core, nullptr);
        int ok = 0;
        // qev_new and the open may raise through the core, so both run inside the try block.
        VKC_TRY(core)
        {
            q = qev_new(core);
            std::string pdf = dir + "/fixtures.pdf";
            fp = fopen(pdf.c_str(), "rb");
            if (fp != NULL) {
                // The size is found by seeking to the end and handed to the reader with the
                // callbacks.
                fseeko(fp, 0, SEEK_END);
                int64_t size = ftello(fp);
                // No repair mode is requested, and a result other than 1 fails SetUp with the
                // core's message.
                ok = qev_src_make_callback(q, fp, size, host_read, host_seek, NULL, NULL, QEV_REPAIR_NONE);
            }
        }
        // An error raised while opening counts as a failed open.
        if (VKC_CATCH(core)) ok = 0;
        ASSERT_EQ(ok, 1) << vkc_get_errmsg(core);
    }

    // The reader is deleted while the file and core still exist, the FILE is closed next, and the
    // core goes last because the reader uses it. A delete error is ignored.
    void TearDown() override
    {
        if (core == NULL) return;
        VKC_TRY(core)
        {
            if (q != NULL) qev_delete(q);
        }
        if (VKC_CATCH(core)) {
        }
        if (fp != NULL) fclose(fp);
        vkc_delete_core(core);
    }

    // Linear search by name; nullptr when the script did not make the case, for example because a
    // tool was missing.
    const Case *find(const std::string &name)
    {
        for (auto &c : cases)
            if (c.name == name) return &c;
        return nullptr;
    }

    // Runs qpdf to print the fully decoded data of object n into qpdf.out and returns its
    // contents.
    std::string qpdf_decode(int64_t n)
    {
        std::string outp = dir + "/qpdf.out";
        std::string cmd = "qpdf --show-object=" + std::to_string(n) +
                          " --filtered-stream-data --decode-level=all " + dir + "/fixtures.pdf > " + outp +
                          " 2>/dev/null";
        // The exit code is ignored; a qpdf failure shows up as empty or differing output.
        int rc = system(cmd.c_str());
        (void) rc;
        return zt::slurp(outp);
    }

    vkc_core *core = nullptr;
    qev *q = nullptr;
    FILE *fp = nullptr;
};

// Out-of-class definitions of the static members shared across tests.
std::string IstreamTest::dir;
std::vector<Case> IstreamTest::cases;
bool IstreamTest::ready = false;

/* Every fixture: decoded bytes, errors, refusals and the cap, read in
 * pieces of several sizes; where qpdf can decode the filter, it agrees. */
TEST_F(IstreamTest, FixturesDecodeAsExpected)
{
    // qpdf comparisons run only when qpdf is installed; every other check runs either way.
    bool qpdf = have_tool("qpdf");
    int checked = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r;
        if (c.mode == "bytes") {
            std::string want = zt::slurp(c.arg);
            // The same object is read in pieces of 65536, 1 and 13 bytes, so output must not
            // depend on how reads cut the data.
            for (size_t piece : {(size_t) 65536, (size_t) 1, (size_t) 13}) {
                decode(q, c.obj, c.flags, piece, &r);
                ASSERT_EQ(r.err, 0) << r.msg;
                ASSERT_FALSE(r.null);
                // Sizes are compared on their own, so a length mismatch is reported as numbers
                // instead of a dump of binary data.
                EXPECT_EQ(r.data.size(), want.size()) << "piece " << piece;
                EXPECT_TRUE(r.data == want) << "piece " << piece;
            }
            if (c.qpdf && qpdf) {
                EXPECT_TRUE(qpdf_decode(c.obj) == want) << "qpdf disagrees";
            }
        } else if (c.mode == "qpdf") {
            // Without qpdf there is nothing to compare against; the continue also skips the
            // checked count.
            if (!qpdf) continue;
            decode(q, c.obj, c.flags, 65536, &r);
            ASSERT_EQ(r.err, 0) << r.msg;
            std::string want = qpdf_decode(c.obj);
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(r.data.size(), want.size());
            EXPECT_TRUE(r.data == want);
        } else if (c.mode == "error") {
            decode(q, c.obj, c.flags, 4096, &r);
            // atoi stops at the colon, so "4392:Premature_end_of_JPEG_file" expects 4392 and a
            // message containing "Premature end of JPEG file".
            int num = atoi(c.arg.c_str());
            EXPECT_EQ(r.err, num) << r.msg;
            size_t colon = c.arg.find(':');
            if (colon != std::string::npos) {
                /* the manifest writes blanks of the expected text as underscores */
                std::string text = c.arg.substr(colon + 1);
                for (auto &ch : text)
                    if (ch == '_') ch = ' ';
                EXPECT_NE(r.msg.find(text), std::string::npos) << r.msg;
            }
        } else if (c.mode == "null") {
            decode(q, c.obj, c.flags, 4096, &r);
            EXPECT_TRUE(r.null);
            // "-" asks only for the refusal, without a particular error number.
            if (c.arg != "-") {
                EXPECT_EQ(r.err, atoi(c.arg.c_str())) << r.msg;
            }
        } else if (c.mode == "cap") {
            // The 2^31 limit ends a runaway read, and the CPU time must stay under
            // zt::hang_guard_seconds.
            double secs = zt::cpu_seconds([&] { decode(q, c.obj, c.flags, 65536, &r, (int64_t) 1 << 31); });
            EXPECT_EQ(r.err, 0) << r.msg;
            // The exact output size the script computed from the compressed length: 3.5 per Flate
            // layer, then times 1000.
            EXPECT_EQ((int64_t) r.data.size(), atoll(c.arg.c_str()));
            EXPECT_LT(secs, zt::hang_guard_seconds);
        } else if (c.mode == "nocrash") {
            // Damaged data may decode, fail or stop at 2^28 bytes; only the range of the error
            // number is checked.
            decode(q, c.obj, c.flags, 1000, &r, (int64_t) 1 << 28);
            if (r.err != 0) {
                /* damaged data ends in a reader message, never an internal error */
                EXPECT_TRUE(r.err >= 4100 && r.err <= 4702) << r.err << " " << r.msg;
            }
        } else {
            ADD_FAILURE() << "unknown mode " << c.mode;
        }
        checked++;
    }
    // At most ten cases may go unchecked, and only qpdf-mode cases can skip.
    EXPECT_GE(checked, (int) cases.size() - 10);
    // The six fuzz bases that need no tool give 6 x 30 = 180 nocrash cases, so more than 100
    // checks are always expected.
    EXPECT_GT(checked, 100);
}

TEST_F(IstreamTest, FilterInfoAndEstimate)
{
    // dp_array has the chain [/AHx /FlateDecode] with DecodeParms [null << /Predictor 12 /Columns
    // 4 >>].
    const Case *dp = find("dp_array");
    const Case *pu = find("pred_unsupported");
    const Case *fl = find("flate_plain");
    ASSERT_TRUE(dp && pu && fl);
    qev_filterinfo info;
    VKC_TRY(core)
    {
        qev_src_goto_obj(q, dp->obj);
        // Reads the filter information for the stream at the current object, with flags 0.
        qev_istr_get_filterinfo(q, 0, &info);
    }
    ASSERT_EQ(VKC_CATCH(core), 0) << vkc_get_errmsg(core);
    EXPECT_EQ(info.test.index, 1);
    EXPECT_EQ(info.test.supported, 1);
    EXPECT_EQ(info.dp[1].Predictor, 12);
    EXPECT_EQ(info.dp[1].Columns, 4);
    EXPECT_EQ(info.dp[1].fax.Columns, 4);
    // The null DecodeParms entry of the first filter yields the defaults expected here: Predictor
    // 1 and fax Columns 1728.
    EXPECT_EQ(info.dp[0].Predictor, 1);
    EXPECT_EQ(info.dp[0].fax.Columns, 1728);
    // With no /ColorTransform in the dictionary, the value is expected to be -1.
    EXPECT_EQ(info.dp[1].ColorTransform, -1);

    volatile int supported = -1;
    VKC_TRY(core)
    {
        qev_src_goto_obj(q, pu->obj);
        // qev_istr_supported reports the refusal by returning 0, not by raising, and still sets
        // the core's error number and message.
        supported = qev_istr_supported(q);
    }
    ASSERT_EQ(VKC_CATCH(core), 0) << vkc_get_errmsg(core);
    EXPECT_EQ(supported, 0);
    EXPECT_EQ(vkc_get_errnum(core), 4310);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "Illegal /Predictor 3"), nullptr);

    qev_istr *volatile s = NULL;
    uint64_t est = 0;
    VKC_TRY(core)
    {
        qev_src_goto_obj(q, fl->obj);
        // Opens flate_plain, one Flate filter over the raw bytes, and asks for its decoded-length
        // estimate.
        s = qev_istr_open(q, 0);
        est = qev_istr_estimate_length(s);
    }
    ASSERT_EQ(VKC_CATCH(core), 0) << vkc_get_errmsg(core);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, QEV_ISTR_FLATE);
    EXPECT_EQ(s->upstream->kind, QEV_ISTR_RAW);
    // The estimate is the raw length times 3.5, truncated; a 1000-byte raw part would give 3500.
    EXPECT_EQ(est, (uint64_t) (s->upstream->rawlength * 3.5));
    // The output cap is expected to be 1000 times the estimate, 3,500,000 in that example.
    EXPECT_EQ(s->cap, (int64_t) est * 1000);
    // The stream is expected to report the object it was opened from.
    EXPECT_EQ(qev_istr_curr_id(s), fl->obj);
    close_quietly(core, s);
}

TEST_F(IstreamTest, UngetAndReferences)
{
    // a85_hello decodes to "Hello world".
    const Case *c = find("a85_hello");
    ASSERT_NE(c, nullptr);
    qev_istr *volatile s = NULL;
    char buf[64];
    std::string got;
    VKC_TRY(core)
    {
        qev_src_goto_obj(q, c->obj);
        s = qev_istr_open(q, 0);
        // Reads "Hello", the first five decoded bytes.
        int64_t k = qev_istr_read(s, buf, 5);
        got.assign(buf, (size_t) k);
        // Pushed-back bytes are read last-in first, so "<" comes out before "Jello", followed by
        // the rest, " world".
        qev_istr_unget(s, "Jello", 5);
        qev_istr_unget(s, "<", 1);
        k = qev_istr_read(s, buf, sizeof buf);
        got.append(buf, (size_t) k);
        // The position ends at 11, the length of the decoded text, even though six ungot bytes
        // were read back in between.
        EXPECT_EQ(s->position, 11);
        /* a second reference keeps the stream alive */
        qev_istr_addref(s);
        // With the extra reference, close only drops a count; the stream stays readable and
        // reports its end with 0.
        qev_istr_close(s);
        EXPECT_EQ(qev_istr_read(s, buf, sizeof buf), 0);
    }
    ASSERT_EQ(VKC_CATCH(core), 0) << vkc_get_errmsg(core);
    EXPECT_EQ(got, "Hello<Jello world");

    /* 32 bytes fit, the 33rd is an internal error */
    unsigned char zeros[33] = {0};
    // volatile so the stage reached inside the try block can still be read after the error.
    volatile int stage = 0;
    VKC_TRY(core)
    {
        // The 32 pushed-back bytes fill the unget space; the next single byte overflows it.
        qev_istr_unget(s, zeros, 32);
        stage = 1;
        qev_istr_unget(s, zeros, 1);
        stage = 2;
    }
    EXPECT_NE(VKC_CATCH(core), 0);
    EXPECT_EQ(stage, 1);
    EXPECT_EQ(vkc_get_errnum(core), 1926);
    // Releases the reference added by qev_istr_addref.
    close_quietly(core, s);
}

/* Reads a contents stream; -1 results are recorded as "|". */
std::string read_contents(qev *q, qev_istr *s, size_t piece, int *err)
{
    // Static buffer of 4096 bytes; callers pass piece no larger than that.
    vkc_core *core = q->core;
    static char buf[4096];
    std::string out;
    *err = 0;
    VKC_TRY(core)
    {
        // The guard caps the loop at 10000 reads, so a stream that kept returning -1 could not
        // hang the test.
        for (int guard = 0; guard < 10000; guard++) {
            int64_t k = qev_istr_read(s, buf, (int64_t) piece);
            // Zero means the end of all parts; a negative count adds no data, only the marker.
            if (k == 0) break;
            if (k < 0)
                out += "|";
            else
                out.append(buf, (size_t) k);
        }
    }
    // An error stops reading; the text gathered so far is still returned.
    if (VKC_CATCH(core)) *err = vkc_get_errnum(core);
    return out;
}

TEST_F(IstreamTest, PageContents)
{
    // One row per contents case: object, open flags, read size, expected text (NULL when no stream
    // is expected), expected unsupported flag and expected summed length, where -2 means the
    // length call raises.
    struct {
        int64_t obj;
        int flags;
        size_t piece;
        const char *want;
        int unsupported;
        int64_t length;
    } rows[] = {
        {3, 0, 4096, "q 1 w\nQ Q\nABCDE", 0, -2},
        {3, 0, 1, "q 1 w\nQ Q\nABCDE", 0, -2},
        {3, 1, 4096, "q 1 w|\nQ Q|\nABCDE", 0, -2},
        {3, 1, 2, "q 1 w|\nQ Q|\nABCDE", 0, -2},
        {5, 0, 4096, NULL, 1, 13},
        {6, 0, 4096, "q 1 w\nQ Q", 0, -2},
        {12, 0, 4096, "q 1 w", 0, 5},
    };
    // Object 3 is the page with Contents [null 12 13 14]; object 5 adds a JBIG2 part, whose
    // lengths sum to 5 + 8 = 13; object 6 holds a null, a missing object 9999 and a name, which
    // read back as nothing.
    for (auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.obj) + " flags " + std::to_string(row.flags) + " piece " +
                     std::to_string(row.piece));
        qev_istr *volatile s = NULL;
        volatile int unsupp = -1;
        volatile int64_t len = 0;
        VKC_TRY(core)
        {
            qev_fileloc loc;
            qev_src_goto_obj(q, row.obj);
            // For the page, the current token moves to the /Contents value; the other objects are
            // themselves the contents value.
            if (row.obj == 3) qev_src_search_dict_raw(q, "Contents");
            qev_src_get_loc(q, &loc);
            int u = 0;
            // Flags 1 makes each part boundary show as a -1 read, drawn as "|" in the expected
            // text, while flags 0 joins the parts with a newline.
            s = qev_istr_contents(q, &loc, &u, row.flags);
            unsupp = u;
            /* the length sums the referenced parts; a null entry is refused */
            len = -2;
            // When this call raises, len keeps the -2 set just before it, matching rows whose
            // expected length is -2.
            len = qev_istr_contents_length(q, &loc);
        }
        // An error is expected only on rows whose length is -2, and only with number 4348.
        if (VKC_CATCH(core)) {
            EXPECT_EQ(row.length, -2);
            EXPECT_EQ(vkc_get_errnum(core), 4348) << vkc_get_errmsg(core);
        }
        EXPECT_EQ(unsupp, row.unsupported);
        EXPECT_EQ(len, row.length);
        // Rows with no expected text expect no stream; a NULL stream is not read or closed.
        if (row.want == NULL) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->kind, QEV_ISTR_CONTENTS);
        int err = 0;
        EXPECT_EQ(read_contents(q, s, row.piece, &err), row.want);
        EXPECT_EQ(err, 0);
        close_quietly(core, s);
    }
}

// length_missing has /Length /Foo, and its 14 data bytes "some data here" are all that follow.
TEST_F(IstreamTest, RepairedLengthIsRecordedOnce)
{
    const Case *c = find("length_missing");
    ASSERT_NE(c, nullptr);
    volatile int len1 = -3, len2 = -3;
    VKC_TRY(core)
    {
        qev_src_goto_obj(q, c->obj);
        // Both calls must agree, and the reader must keep 14 as the repair length of the object.
        len1 = qev_istr_get_length(q);
        len2 = qev_istr_get_length(q);
    }
    ASSERT_EQ(VKC_CATCH(core), 0) << vkc_get_errmsg(core);
    EXPECT_EQ(len1, 14);
    EXPECT_EQ(len2, 14);
    EXPECT_EQ(qev_get_stm_repair_length(q, c->obj), 14);
}

TEST_F(IstreamTest, JpegTwoThousandHeaderFacts)
{
    // jpx_alpha holds RGB with one alpha sample; jpx_rgb_raw holds a bare codestream from a .j2k
    // file.
    const Case *a = find("jpx_alpha");
    const Case *r = find("jpx_rgb_raw");
    // Both cases exist only when opj_compress ran.
    if (a == nullptr || r == nullptr) GTEST_SKIP() << "opj_compress not installed";
    qev_istr *volatile s = NULL;
    qev_jpx *volatile j = NULL;
    int ch = 0, bpc = 0, meth = 0, enumcs = 0, brand = -1, nc = 0;
    qev_jpx_header hdr;
    VKC_TRY(core)
    {
        qev_fileloc dict;
        qev_src_goto_obj(q, a->obj);
        qev_src_get_loc(q, &dict);
        s = qev_istr_open(q, QEV_ISTR_STOP_BEFORE);
        // Given the dictionary location, the codec also fills hdr with the image header.
        j = qev_jpx_opj_stream_create(q, s, &dict, &hdr);
        if (j != NULL) qev_jpx_opj_jp2_info(q, j, &ch, &bpc, &meth, &enumcs, &brand);
    }
    ASSERT_EQ(VKC_CATCH(core), 0) << vkc_get_errmsg(core);
    ASSERT_NE(j, nullptr) << vkc_get_errmsg(core);
    EXPECT_EQ(qev_jpx_opj_codec_format(j), 2);
    // Four components, yet three channels are expected from the JP2 colour information.
    EXPECT_EQ(hdr.numcomps, 4);
    EXPECT_EQ(hdr.width, 19);
    EXPECT_EQ(hdr.height, 11);
    EXPECT_EQ(ch, 3);
    EXPECT_EQ(bpc, 8);
    EXPECT_EQ(meth, 1);
    EXPECT_EQ(enumcs, 16);
    EXPECT_EQ(brand, 0);
    // A full decode of the RGBA data is expected to return 1.
    EXPECT_EQ(qev_jpx_opj_decode(j), 1);
    // The codec is deleted before the input stream it was created over is closed.
    qev_jpx_opj_stream_delete(q, j);
    close_quietly(core, s);

    // Cleared, so the second part does not reuse handles of the first.
    j = NULL;
    s = NULL;
    VKC_TRY(core)
    {
        qev_src_goto_obj(q, r->obj);
        s = qev_istr_open(q, QEV_ISTR_STOP_BEFORE);
        // NULL dictionary and header: only the codestream itself is read.
        j = qev_jpx_opj_stream_create(q, s, NULL, NULL);
        if (j != NULL) qev_jpx_opj_j2k_info(q, j, &nc);
    }
    ASSERT_EQ(VKC_CATCH(core), 0) << vkc_get_errmsg(core);
    ASSERT_NE(j, nullptr);
    // The codec format differs from the JP2 case, 0 here against 2 there, and three components are
    // expected.
    EXPECT_EQ(qev_jpx_opj_codec_format(j), 0);
    EXPECT_EQ(nc, 3);
    /* asking a raw codestream for JP2 facts is an internal error */
    VKC_TRY(core) { qev_jpx_opj_jp2_info(q, j, &ch, &bpc, &meth, &enumcs, &brand); }
    EXPECT_NE(VKC_CATCH(core), 0);
    // The expected error number matches the internal error of the unget overflow in
    // UngetAndReferences.
    EXPECT_EQ(vkc_get_errnum(core), 1926);
    qev_jpx_opj_stream_delete(q, j);
    close_quietly(core, s);
}

} // namespace
