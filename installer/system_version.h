// The system version the installer's checks ask for. This host answers as
// the current NT-family system (platform 2, version 10.0): every check for
// "Vista or later" or "Windows 7 or later" holds here, and the paths for
// older systems are never taken.
#pragma once

#include <cstdint>

// Platform id (0 Win32s, 1 Windows 9x, 2 NT) and version; false when the
// version cannot be read.
bool GetOSVersion(uint32_t& platform, uint32_t& major, uint32_t& minor);
// True for platforms 0 and 1, and for platform 2 below version 6; false when
// the version cannot be read.
bool IsPreVistaWindows();
// The same test as the process utilities ask it.
bool IsBeforeVista();
