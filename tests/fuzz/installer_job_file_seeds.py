"""Seeds for the installer job-file fuzzer: complete and damaged Install.xml documents."""
import sys

folder = sys.argv[1]
samples = [
    '<?xml version="1.0" encoding="UTF-8"?><jobs><install><fileop>'
    '<file name="a.dll" op="add" src="$src$" dest="$bin$" optional="1"/><file name="x" op="Add" src="s" dest="d"/>'
    '<file name="p.7z" op="unzip" src="$src$" dest="$bin$"/></fileop><regop>'
    '<reg op="addkey" root="hkcu" path="Software\\Tarn" tarnDir="t" key="k" value="v" type="dword"/></regop>'
    '<shortcutop><shortcut op="add" target="$bin$\\KestrelMeet.exe" linkFile="$desktop$\\K.lnk" showMode="7" '
    'iconIdx="3" needAppID="1"/></shortcutop></install><uninstall><killprocess><process name="KestrelMeet.exe"/>'
    '</killprocess></uninstall></jobs>',
    '<jobs><uninstall><fileop><file op="removeDir" dest="$bin$"/></fileop></uninstall></jobs>',
    '<jobs><install><regop><reg op="adddir" root="HKLM" path="p" tarnDir="t"/></regop></install></jobs>',
    '<a>' * 70 + '</a>' * 70,
]
for i, sample in enumerate(samples):
    with open('%s/seed-%d' % (folder, i), 'w', encoding='utf-8') as f:
        f.write(sample)
