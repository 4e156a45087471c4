# Seeds for the data-connection fuzz target, made with the screen-share test
# peer's own media code (tools/screen_share_peer): byte 0 the set-up, then
# length-prefixed messages — video RTP with its QoS header (single packets
# and FU-A fragments), a protected block with its parity, sender reports,
# cursor packets, sound packets and their report, QoS PDUs, and messages of
# the types that only go from the proxy to the peer.
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "screen_share_peer"))
import asp_media  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

AUDIO_SSRC = 17185


def message(body):
    return struct.pack(">H", len(body)) + body


def video(seq, packet):
    return message(b"\x01" + asp_media.qos_header(seq) + bytes(packet))


# A key frame split into FU-A fragments, then two small frames.
pk = asp_media.Packetizer(320, 240, mtu=60)
nals = [b"\x67\x42\x00\x1e" + bytes(range(20)), b"\x65" + bytes(range(200)), b"\x41" + bytes(40), b"\x41" + bytes(30)]
frames = [pk.frame(n) for n in nals]
flat = [p for f in frames for p in f]
plain = b"".join(video(i, p) for i, p in enumerate(flat))

pk2 = asp_media.Packetizer(320, 240, mtu=60, sequence=65530)
flat2 = [p for n in nals for p in pk2.frame(n)]
protected = b""
seq = 0
for block, parity in asp_media.protect(flat2, 4, 2, 40000):
    for p in block[:-1] + parity:  # the last data packet of each block is lost
        protected += video(seq, p)
        seq += 1

report = message(b"\x02" + asp_media.sender_report(asp_media.SSRC, 0x0000000A80000000, 0))
cursor = message(b"\x03" + asp_media.cursor_packet(1, 1000, bytes([0, 1]) + struct.pack(">III", 10, 20, 0)))
sound = b"".join(
    message(b"\x05" + asp_media.qos_header(i, media=1) +
            asp_media.rtp_packet(113, i, 960 * i, AUDIO_SSRC, False, b"", b"\xf8\xff\xfe"))
    for i in range(5))
sound_report = message(b"\x06" + asp_media.sender_report(AUDIO_SSRC, 0x0000000A80000000, 0))
qos_pdu = message(b"\x07" + bytes.fromhex("0201" "03" "0002" "0007" "ffff" "00000001" "00000003" "74733a" "030000"
                                          "12345601"))
other_way = message(b"\x04\x00\x12\x34\x00\x05\x07") + message(b"\x08\x00") + message(b"\x09") + message(b"")
rebind = message(b"\x00kqrasp")

seeds = {
    "video": b"\x00" + report + plain,
    "fec": b"\x00" + report + protected,
    "refuse": b"\x02" + plain + cursor,
    "sound": b"\x01" + sound_report + sound + plain[:400],
    "mixed": b"\x03" + report + cursor + sound_report + sound + qos_pdu + other_way + rebind + protected,
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
