/*
 * Answers version questions from fixed constants, so GetOSVersion succeeds each time and
 * IsPreVistaWindows comes out false: the platform is 2, and major version 10 is not below 6.
 */
#include "installer/system_version.h"

namespace {

constexpr uint32_t kPlatformNt = 2;
constexpr uint32_t kMajor = 10;
constexpr uint32_t kMinor = 0;

}  // namespace

bool GetOSVersion(uint32_t& platform, uint32_t& major, uint32_t& minor) {
    platform = kPlatformNt;
    major = kMajor;
    minor = kMinor;
    return true;
}

bool IsPreVistaWindows() {
    uint32_t platform = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    if (!GetOSVersion(platform, major, minor)) return false;
    return platform == 0 || platform == 1 || (platform == kPlatformNt && major < 6);
}

bool IsBeforeVista() { return IsPreVistaWindows(); }
