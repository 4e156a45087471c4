// libFuzzer target for CAB package extraction from memory (a memfd standing
// for the package file): any input is extracted or refused with a package
// code. Next cabinets are looked up in an empty folder. Built and run by
// scripts/fuzz.
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "installer/cab_package.h"
#include "installer/install_log.h"
#include "tests/fuzz/installer_package_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::FILE* sink = [] {
        std::FILE* f = std::fopen("/dev/null", "w");
        SetInstallLogStream(f);
        return f;
    }();
    (void)sink;
    const std::string& dest = installer_fuzz::scratch_folder("installer_cab_fuzz");
    const int fd = memfd_create("package", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    CTarnCabPackageHelper helper;
    const uint32_t rc = helper.ExtractCabFd(fd, CStdString(u"/nonexistent-cab-folder/"), CStdString(FromUtf8(dest)));
    if (rc != 0 && rc != 10082 && rc != 10083 && rc != 10016) std::abort();
    close(fd);
    installer_fuzz::empty_folder(dest);
    return 0;
}
