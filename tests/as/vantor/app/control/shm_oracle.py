"""Reads the host's shared-memory records and checks them against the layout
tables of docs/shared-memory.md (read from the page itself, not from the code).

  shm_oracle.py layout
  shm_oracle.py frame SHM PIXELS WIDTH HEIGHT SEQUENCE
  shm_oracle.py audio SHM SAMPLES F0 F1 F2 DURATION
  shm_oracle.py cursor RECORD
  shm_oracle.py geometry RECORD WIDTH HEIGHT VALID_LEFT VALID_TOP VALID_WIDTH VALID_HEIGHT
Prints "ok" or what differs (and exits 1). "layout" prints every table as
"name size field=offset:format ...".
"""
import mmap
import os
import re
import struct
import sys

DOC = os.path.join(os.environ.get("VANTOR_SOURCE_DIR", "."), "docs", "shared-memory.md")
FORMATS = {"u16": "H", "u32": "I", "u64": "Q", "i32": "i", "f32": "f", "rect": "4i"}


def fail(text):
    print(text)
    sys.exit(1)


class Table:
    """One record's fields from the page: name -> (offset, struct format, fixed value or None)."""

    def __init__(self, name, size):
        self.name, self.size, self.fields = name, size, {}

    def read(self, buf, base, field):
        offset, fmt, _ = self.fields[field]
        value = struct.unpack_from("<" + fmt, buf, base + offset)
        return value[0] if len(value) == 1 else value

    def check_fixed(self, buf, base=0):
        """Every field whose value column is a plain number holds that number."""
        for field, (offset, fmt, fixed) in self.fields.items():
            if fixed is not None:
                got = self.read(buf, base, field)
                if got != fixed:
                    fail("%s.%s at %d: %r, expected %r" % (self.name, field, offset, got, fixed))


def load_tables():
    tables = {}
    table = None
    for line in open(DOC, encoding="utf-8"):
        heading = re.match(r"### (\w+) \((?:type \d+, )?(\d+)[- ]byte", line)
        if heading:
            table = Table(heading.group(1), int(heading.group(2)))
            tables[table.name] = table
            continue
        if table is None:
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 4 or not cells[0].isdigit():
            if line.startswith("#"):
                table = None
            continue
        offset, kind, field, value = int(cells[0]), cells[1], cells[2], cells[3]
        sized = re.fullmatch(r"bytes\[(\d+)\]", kind)
        fmt = "%ds" % int(sized.group(1)) if sized else FORMATS[kind]
        fixed = None
        if re.fullmatch(r"-?\d+", value):
            fixed = int(value)
        elif re.fullmatch(r"-?\d+\.\d+", value):
            fixed = float(value)
        table.fields[field] = (offset, fmt, fixed)
    # Each table covers its record without gaps or overlaps.
    for t in tables.values():
        at = 0
        for field, (offset, fmt, _) in sorted(t.fields.items(), key=lambda f: f[1][0]):
            if offset != at:
                fail("%s.%s at %d, expected %d" % (t.name, field, offset, at))
            at += struct.calcsize("<" + fmt)
        if at != t.size:
            fail("%s covers %d bytes, the heading says %d" % (t.name, at, t.size))
    return tables


T = load_tables()


def open_map(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        return mmap.mmap(fd, size, prot=mmap.PROT_READ), size
    finally:
        os.close(fd)


def expect(table, buf, field, want, base=0):
    got = table.read(buf, base, field)
    if got != want:
        fail("%s.%s: %r, expected %r" % (table.name, field, got, want))


def zero_fields(table, buf, base=0):
    for field, (offset, fmt, _) in table.fields.items():
        if field.startswith("zero") and fmt.endswith("s"):
            if table.read(buf, base, field) != bytes(struct.calcsize(fmt)):
                fail("%s.%s: not zero" % (table.name, field))


def frame(shm, pixels_path, w, h, sequence):
    t = T["frame_record"]
    m, size = open_map(shm)
    if size != 64 * 1024 * 1024:
        fail("mapping size %d" % size)
    pixels = open(pixels_path, "rb").read()
    image = 2 * w * h
    t.check_fixed(m)
    zero_fields(t, m)
    for field, want in (("record_size", 161 + image), ("frame", (0, 0, w, h)), ("frame_left16", 0),
                        ("frame_top16", 0), ("valid_width", w), ("valid_height", h), ("image_size", image),
                        ("sequence", sequence), ("frame_again", (0, 0, w, h)), ("frame_third", (0, 0, w, h))):
        expect(t, m, field, want)
    if m[t.size:t.size + len(pixels)] != pixels:
        fail("pixels differ")
    print("ok")


def cursor(path):
    t = T["cursor_record"]
    rec = open(path, "rb").read()
    if len(rec) != t.size:
        fail("cursor record of %d bytes" % len(rec))
    t.check_fixed(rec)
    print("ok")


def geometry(path, w, h, vl, vt, vw, vh):
    t = T["geometry_record"]
    rec = open(path, "rb").read()
    if len(rec) != t.size:
        fail("geometry record of %d bytes" % len(rec))
    t.check_fixed(rec)
    for field, want in (("frame", (0, 0, w, h)), ("frame_again", (0, 0, w, h)), ("valid_left", vl),
                        ("valid_top", vt), ("valid_width", vw), ("valid_height", vh)):
        expect(t, rec, field, want)
    print("ok")


def audio(shm, samples_path, f0, f1, f2, duration):
    head, slot = T["audio_ring_header"], T["audio_slot"]
    m, size = open_map(shm)
    samples = open(samples_path, "rb").read()
    slot_size = 2048
    if head.read(m, 0, "first_slot") != head.size or head.read(m, 0, "read_offset") != head.size:
        fail("ring header: first slot %d, read offset %d" % (head.read(m, 0, "first_slot"),
                                                             head.read(m, 0, "read_offset")))
    expect(head, m, "packet_ms", duration)
    got = b""
    offset = head.size
    sequence = None
    while offset + slot_size <= size and len(got) < len(samples):
        slot.check_fixed(m, offset)
        n = slot.read(m, offset, "record_size") - 33
        if n > slot_size - slot.size:
            fail("slot %d: length %d" % (offset, n))
        expect(slot, m, "length_tag", (n % 65536) + 44, offset)
        expect(slot, m, "state", 1, offset)
        for field, want in (("f0", f0), ("f1", f1), ("f2", f2)):
            expect(slot, m, field, want, offset)
        seq = slot.read(m, offset, "sequence")
        if sequence is not None and seq != sequence + 1:
            fail("slot %d: sequence %d after %d" % (offset, seq, sequence))
        sequence = seq
        got += m[offset + slot.size:offset + slot.size + n]
        offset += slot_size
    expect(head, m, "write_offset", offset)
    if got != samples:
        fail("samples differ")
    print("ok")


def layout():
    for t in T.values():
        print(t.name, t.size, " ".join("%s=%d:%s" % (f, o, fmt) for f, (o, fmt, _) in t.fields.items()))


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "layout":
        layout()
    elif mode == "frame":
        frame(args[0], args[1], *[int(a) for a in args[2:5]])
    elif mode == "audio":
        audio(args[0], args[1], *[int(a) for a in args[2:6]])
    elif mode == "cursor":
        cursor(args[0])
    elif mode == "geometry":
        geometry(args[0], *[int(a) for a in args[1:7]])
    else:
        fail("unknown mode " + mode)
