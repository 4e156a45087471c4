# Seed bodies for the screen-share command fuzzer: the peer's four commands.
import os
import sys

out = sys.argv[1]
head = b'<protocol name="asp" ver="1" cmd="%s"'
seeds = {
    "negotiate": head % b"negotiate" + b'><ele name="share audio" value="1"/><ele name="audio codec" value="opus;silk;"/>'
    b'<ele name="as profile" value="3"/><ele name="ext ver" value="1"/><node name="device info">'
    b'<ele name="cpu num" value="4"/><ele name="cpu freqx100" value="300"/><ele name="hw info type" value="0"/>'
    b'</node></protocol>\x00',
    "authenticate": head % b"authenticate" + b' pwd="secret"/>\x00',
    "message": head % b"message" + b'><ele name="data"><![CDATA[AAECAw==]]></ele></protocol>\x00',
    "bye": head % b"bye" + b' reason="x"/>\x00',
}
for name, body in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)
