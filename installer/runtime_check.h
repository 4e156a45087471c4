// Whether the VC 2008 runtime (vc90, 32-bit) is installed: one of its four
// product-code keys under HKLM's Uninstall key opens, and the side-by-side
// store below the Windows folder holds a "x86_microsoft.vc90.crt_*" folder.
// The Windows folder is the setting VANTOR_WINDOWS_FOLDER (an absolute path;
// without it there is none, and the runtime counts as missing).
#pragma once

bool IsVC90RuntimeInstalled();
