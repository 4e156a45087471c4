# Seeds for the RTP/RTCP/extension fuzz target: an SR with a block, a
# compound of RR, SDES and BYE, feedback packets, and RTP packets with the
# 0xBEDE block (frame information, stream id, picture size) and padding.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    "sr": "81c8000c" "cafebabe" "e123456789abcdef" "000dbba0" "000004d2" "0008aa52"
          "11223344" "0300 01f4" "00020010" "0000004d" "aabbccdd" "00010000",
    "compound": "81c90007" "0badf00d" "55667788" "80ffffff" "0000ffff" "00000000" "00000000" "00000001"
                "81ca0004" "01020304" "010b757365724068" "6f73742e78000000"
                "82cb0003" "00000007" "fffffffe" "03627965",
    "nack": "81cd0004" "00000010" "00000020" "12348001" "fffe0000",
    "pli_padded": "a1ce0003" "00000030" "00000040" "00000004",
    "sli": "82ce0003" "00000050" "00000060" "0028 4b2a",
    "app": "91cc0004" "00000063" "716f7331" "0102030405060708",
    "rtp_ext": "92e3ffff" "deadbeef" "00001234" "01020304" "a0b0c0d0" "bede0004"
               "35880512341233" "7000" "630780043800" "00" "7c85010203" "0000 03",
    "rtp_plain": "80620007" "00000000" "00000001" "650102",
}
for name, hex_text in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes.fromhex(hex_text.replace(" ", "")))
