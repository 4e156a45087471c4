"""Seeds for the installer command-line fuzzer: switches, quoted values, escapes and secrets."""
import sys

folder = sys.argv[1]
samples = [
    '/silent --uname="Jane Doe" --pwd=secret --window.password=x /upgrade 5.1.0',
    '--url="https://u:p@h/j?tk=1&pwd=2#token=3" --bin_home="  /opt/k m  " /uninstall',
    'a\\\\\\"b "c""d" "unterminated --tk=\\"',
    '--actionid=1 /regim /repair --ipc_wnd=65538 --install_vs2008=true --slientmode=true',
    '\t"" "" --cred= --pk="\\\\"',
]
for i, sample in enumerate(samples):
    with open('%s/seed-%d' % (folder, i), 'w', encoding='utf-8') as f:
        f.write(sample)
