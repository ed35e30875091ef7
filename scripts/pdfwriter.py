# A one-section PDF written object by object, for the benchmark's made
# files (make-annots.py, make-resources.py): objects and streams in the
# order given, then a classic cross-reference table of every number up to
# the highest written, the trailer and the end.  Standard library only.


class PdfWriter:
    def __init__(self, version=b"1.7"):
        self.parts = []
        self.pos = 0
        self.offsets = {}
        self.emit(b"%%PDF-%s\n%%\xe2\xe3\xcf\xd3\n" % version)

    def emit(self, data):
        self.parts.append(data)
        self.pos += len(data)

    def obj(self, num, body):
        self.offsets[num] = self.pos
        self.emit(b"%d 0 obj\n%s\nendobj\n" % (num, body))

    def stream(self, num, dict_extra, data):
        self.obj(num, b"<< /Length %d%s >>\nstream\n%s\nendstream" % (len(data), dict_extra, data))

    def write(self, path, root=1):
        size = max(self.offsets) + 1
        xref = self.pos
        self.emit(b"xref\n0 %d\n0000000000 65535 f \n" % size)
        self.emit(b"".join(b"%010d 00000 n \n" % self.offsets[i] if i in self.offsets else b"0000000000 00000 f \n"
                           for i in range(1, size)))
        self.emit(b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, root, xref))
        with open(path, "wb") as out:
            out.write(b"".join(self.parts))
