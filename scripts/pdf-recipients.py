#!/usr/bin/env python3
"""Writes the recipient envelopes of a PDF encrypted for certificate
recipients (the strings of its /Recipients array: DER CMS EnvelopedData) to
PREFIX-1.der, PREFIX-2.der, ... in the order of the array, so that
"openssl cms -decrypt -inform DER" can open them with a recipient's key.
Reads the file as bytes and knows only PDF strings: it never uses the
library.

    python3 scripts/pdf-recipients.py encrypted.pdf PREFIX
"""
import re
import sys

ESCAPES = {ord('n'): b'\n', ord('r'): b'\r', ord('t'): b'\t', ord('b'): b'\b',
           ord('f'): b'\f', ord('('): b'(', ord(')'): b')', ord('\\'): b'\\'}


def literal(data, i):
    """The literal string starting after the '(' at i - 1; returns it and
    the position after its ')'."""
    out = bytearray()
    depth = 1
    while i < len(data):
        c = data[i]
        if c == ord('\\'):
            i += 1
            n = data[i]
            if n in ESCAPES:
                out += ESCAPES[n]
                i += 1
            elif ord('0') <= n <= ord('7'):
                digits = re.match(rb'[0-7]{1,3}', data[i:i + 3]).group(0)
                out.append(int(digits, 8) & 0xFF)
                i += len(digits)
            elif n in (0x0D, 0x0A):
                i += 2 if data[i:i + 2] == b'\r\n' else 1
            else:
                out.append(n)
                i += 1
            continue
        if c == ord('('):
            depth += 1
        elif c == ord(')'):
            depth -= 1
            if depth == 0:
                return bytes(out), i + 1
        out.append(c)
        i += 1
    raise ValueError('unterminated string')


def recipients(data):
    at = data.find(b'/Recipients')
    if at < 0:
        raise ValueError('no /Recipients array: not encrypted for certificate recipients')
    i = data.index(b'[', at) + 1
    found = []
    while True:
        while data[i] in b' \t\r\n\f\x00':
            i += 1
        c = data[i]
        if c == ord(']'):
            return found
        if c == ord('('):
            s, i = literal(data, i + 1)
        elif c == ord('<'):
            end = data.index(b'>', i)
            digits = re.sub(rb'\s', b'', data[i + 1:end])
            if len(digits) % 2:
                digits += b'0'
            s, i = bytes.fromhex(digits.decode('ascii')), end + 1
        else:
            raise ValueError('unexpected byte in /Recipients at offset %d' % i)
        found.append(s)


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: pdf-recipients.py encrypted.pdf PREFIX')
    with open(sys.argv[1], 'rb') as f:
        data = f.read()
    try:
        found = recipients(data)
    except (ValueError, IndexError) as e:
        sys.exit('pdf-recipients.py: %s: %s' % (sys.argv[1], e))
    for n, s in enumerate(found, 1):
        name = '%s-%d.der' % (sys.argv[2], n)
        with open(name, 'wb') as f:
            f.write(s)
        print(name)


if __name__ == '__main__':
    main()
