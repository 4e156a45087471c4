"""Seeds for the description-document fuzzer: qualifying documents with entities, comments and repeated sections."""
import sys

folder = sys.argv[1]
names = ["camera preset", "camera intelligent zoom", "camera people count", "camera whiteboard"]
samples = [
    '<protocol name="orrery description" ver="1">' + ''.join(
        '<node name="%s"><ele name="orrery standard whitelist" value="46d:85e;*:1a2b;0xAB:*"/></node>' % n
        for n in names) + '</protocol>',
    '<?xml version="1.0"?><!-- c --><protocol name="orrery&#32;description" ver="2"><node name="camera preset">'
    '<ele name="orrery standard whitelist" value="&lt;:&#x31;;a:b:c;;"/><ele name="x"/></node></protocol>',
    '<protocol name="orrery description" ver="0"/>',
    '<protocol name="orrery description"><node/></protocol>',
]
for i, sample in enumerate(samples):
    with open('%s/seed-%d' % (folder, i), 'w') as f:
        f.write(sample)
