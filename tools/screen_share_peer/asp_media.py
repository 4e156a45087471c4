"""The screen-share peer's media, from the wire tables: H.264 NAL units as RTP
packets of payload type 99 (RFC 6184 single NAL unit or FU-A fragments, one
frame per NAL unit) with the 0xBEDE header extension carrying the
frame-information element (id 3: protected, FEC first and last, frame start
and end, refresh, stream flag, layer, frame number, reference number), the
stream id (id 7) and the picture size (id 6); FEC blocks of k data packets
protected by r parity packets (asp_fec); the 9-byte QoS header of the data
channel's media packets; RTCP sender reports; cursor packets."""
import struct

import asp_fec

MEDIA_PT = 99
FEC_PT = 110
SSRC = 4660


def split_annex_b(data):
    """The NAL units of an Annex B stream, without start codes."""
    nals, i, n = [], 0, len(data)
    starts = []
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    for j, s in enumerate(starts):
        e = starts[j + 1] - 3 if j + 1 < len(starts) else n
        nal = data[s:e]
        while j + 1 < len(starts) and nal.endswith(b"\x00"):
            nal = nal[:-1]
        nals.append(nal)
    return nals


def frame_info(frame_number, start, end, stream_flag=True, refresh=False, layer=0, protect=False):
    b0 = 0x80 if protect else 0
    b1 = (0x80 if start else 0) | (0x40 if end else 0) | (0x20 if refresh else 0) | (0x10 if stream_flag else 0)
    b1 |= layer & 7
    return bytes([0x35, b0, b1]) + struct.pack(">HH", frame_number & 0xFFFF, (frame_number - 1) & 0xFFFF)


def rtp_packet(pt, seq, ts, ssrc, marker, elements, payload):
    area = elements + b"\x00" * (-len(elements) % 4)
    head = struct.pack(">BBHII", 0x90 if elements else 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts, ssrc)
    ext = struct.pack(">HH", 0xBEDE, len(area) // 4) + area if elements else b""
    return head + ext + payload


class Packetizer:
    def __init__(self, width, height, mtu=1100, timestamp_step=3000, sequence=0):
        self.width, self.height, self.mtu = width, height, mtu
        self.sequence, self.timestamp, self.step = sequence, 0, timestamp_step
        self.frame_number = 0

    def frame(self, nal, refresh=False):
        """The packets of one frame carrying `nal` (a list of bytearrays)."""
        if len(nal) <= self.mtu:
            pieces = [nal]
        else:
            indicator = (nal[0] & 0xE0) | 28
            pieces = []
            at = 1
            while at < len(nal):
                n = min(self.mtu, len(nal) - at)
                header = (0x80 if at == 1 else 0) | (0x40 if at + n == len(nal) else 0) | (nal[0] & 0x1F)
                pieces.append(bytes([indicator, header]) + nal[at:at + n])
                at += n
        out = []
        for i, piece in enumerate(pieces):
            start, end = i == 0, i + 1 == len(pieces)
            elements = frame_info(self.frame_number, start, end, refresh=refresh)
            elements += bytes([0x70, 0]) + bytes([0x63]) + struct.pack(">HH", self.width, self.height)
            out.append(bytearray(rtp_packet(MEDIA_PT, self.sequence, self.timestamp, SSRC, end, elements, piece)))
            self.sequence = (self.sequence + 1) & 0xFFFF
        self.frame_number = (self.frame_number + 1) & 0xFFFF
        self.timestamp = (self.timestamp + self.step) & 0xFFFFFFFF
        return out


def protect(packets, k, r, parity_sequence):
    """Marks blocks of k packets (the last may be shorter) in their
    frame-information element and answers [(block data packets, parity
    packets)] in sending order; the packets are changed in place."""
    blocks = []
    seq = parity_sequence
    for first in range(0, len(packets), k):
        block = packets[first:first + k]
        for i, p in enumerate(block):
            p[17] |= 0x80 | (0x08 if i == 0 else 0) | (0x04 if i + 1 == len(block) else 0)
        base = struct.unpack(">H", bytes(block[0][2:4]))[0]
        parity = asp_fec.parity_packets(base, len(block), r, SSRC, [bytes(p) for p in block], seq, FEC_PT)
        seq += r
        blocks.append((block, parity))
    return blocks


def qos_header(seq, media=2, flags=0):
    """The data channel's 9-byte QoS header: byte 0 (stream class in bits
    2-4), byte 1, sequence number, a 32-bit value, the flag byte."""
    return struct.pack(">BBHIB", (media & 7) << 2, 0, seq & 0xFFFF, 0, flags)


def sender_report(ssrc, ntp, rtp_ts, packets=0, octets=0):
    return struct.pack(">BBHIQIII", 0x80, 200, 6, ssrc, ntp, rtp_ts, packets, octets)


def cursor_packet(seq, frame_id, message, first=True, last=True):
    return struct.pack(">BBHI", (0x20 if first else 0) | (0x10 if last else 0), 0, seq & 0xFFFF, frame_id) + message


AUDIO_SSRC = 17185
OPUS_PT = 113


def ogg_packets(data):
    """The packets of an Ogg stream (one logical stream), in order."""
    packets, partial, at = [], b"", 0
    while at + 27 <= len(data):
        if data[at:at + 4] != b"OggS":
            raise ValueError("not an Ogg page at %d" % at)
        segments = data[at + 26]
        table = data[at + 27:at + 27 + segments]
        body = at + 27 + segments
        for lace in table:
            partial += data[body:body + lace]
            body += lace
            if lace < 255:
                packets.append(partial)
                partial = b""
        at = body
    return packets


def opus_packets(ogg):
    """The audio packets of an Ogg Opus file (its two header packets left out)."""
    packets = ogg_packets(ogg)
    if not packets or not packets[0].startswith(b"OpusHead"):
        raise ValueError("not an Ogg Opus stream")
    return packets[2:]


def sound_packet(seq, samples, payload):
    """One RTP packet of the sound: Opus, 48 kHz time stamps."""
    return rtp_packet(OPUS_PT, seq, samples & 0xFFFFFFFF, AUDIO_SSRC, False, b"", payload)


def probe_dummy_pdu(sub_stream, number, last, length, media=2):
    """QoS PDU 51: a probe packet's data header (probe bit, the probe cycle in
    bit 15 of the sequence number), the dummy length, an empty parameter
    table, the dummy bytes."""
    byte0 = (sub_stream & 7) << 5 | (media & 7) << 2 | 2 | (1 if last else 0)
    header = struct.pack(">BBHIB", byte0, 0, 0x8000 | number, 0, 0)
    return bytes([51, 1]) + header + struct.pack(">I", length) + b"\0\0\0\0" + bytes(length)


def probe_end_pdu(sub_stream):
    """QoS PDU 50: the probe's sub-stream, two values, an empty table."""
    return bytes([50, 1, sub_stream & 7]) + struct.pack(">HH", 0, 0) + b"\0\0\0\0"


def cursor_shape(kind, x, y, shape_id, hot_x, hot_y, width, height, stride, depth, mask, color, second=(0, 0)):
    """A plain cursor shape message (type 0, or 2 with its second size)."""
    r = bytes([0, kind]) + struct.pack(">III", x, y, shape_id)
    if kind == 2:
        r += struct.pack(">II", *second)
    r += struct.pack(">IIIII", hot_x, hot_y, width, height, stride) + bytes([2, depth])
    return r + struct.pack(">I", len(mask)) + mask + struct.pack(">I", len(color)) + color


def cursor_position(kind, x, y):
    """A plain cursor position message (type 1 or 3)."""
    return bytes([0, kind]) + struct.pack(">III", x, y, 0)
