# Seeds for the QoS PDU fuzz target: whole PDUs as the receiver reads them.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
table_ab = "00000001" "00000002" "6162" "010000" "07"
seeds = {
    "set_bw": "3601" "02" "0000012c" "00000000",
    "retrans": "3701" "01" "03" "00000001" "0000000e" "71" + "6f" * 13 + "010000" "02",
    "monitor": "3401" "14" "00000002" "6f6b" + table_ab,
    "network_info": "3501" "01" "01" "0000000a" "00000014" "03" "00000001" "0000000b" + "62775f6c6576656c5f6473" + "010000" "05",
    "probe_end": "3201" "03" "0102" "fffe" "00000000",
    "probe_dummy": "3301" "0a" "00" "8001" "000003e8" "00" "00000003" "00000000" "a1a2a3",
    "nack": "0201" "03" "0002" "0007" "ffff" "00000001" "00000003" "74733a" "030000" "12345601",
    "group_ack": "0301" "02" "0001" "0005" "deadbeef" "00000000",
    "report": "0001" "01" "aa" "02" "03" "00" + "00" * 32 + "00" * 8 + "0009" "0002" "2000" "00000000",
    "probe_report": "0101" "00" "01" "00" + "00" * 40 + "0000" "0578" "00000000",
    "two_byte_type": "800521" "02" "00000001" "00000000",
    "dup_keys": "3601" "02" "00000001" "00000002" "00000001" "6b" "01000001" "00000001" "6b" "01000002",
}
for name, hex_text in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes.fromhex(hex_text))
