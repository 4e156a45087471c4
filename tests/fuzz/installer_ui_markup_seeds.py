"""Seeds for the installer markup fuzzer: tags, colours, fonts, prefixes, attributes."""
import sys

folder = sys.argv[1]
samples = [
    b'\x00\x01<b>Retry</b>',
    b'\x01\x06<f 6>Installation Failed<p><c #FF0000>red</c> <a>Get Support</a>',
    b'\x03\x01alpha beta gamma delta epsilon zeta eta theta',
    b'\x05\x02a&b&&c %{12}<x 30>indent<h>line\nnext',
    b'\x02\x0a<1<A<c 82>x</c></z><f',
    b'\x00\x01pos\x0010,20,110,50',
    b'\x00\x01backcolor\x00#FF0000,#0000FF,1,64',
    b'\x00\x01style\x00blue check toolbutton image_right',
]
for i, sample in enumerate(samples):
    with open('%s/seed-%d' % (folder, i), 'wb') as f:
        f.write(sample)
