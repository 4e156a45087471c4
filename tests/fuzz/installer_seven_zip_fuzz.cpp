// libFuzzer target for 7z package extraction from memory: any input is
// extracted or refused with a 7z code, and nothing lands outside the scratch
// destination (the path policy is checked by the extraction itself). Built
// and run by scripts/fuzz.
#include <cstdint>
#include <cstdlib>

#include "installer/install_log.h"
#include "installer/seven_zip_package.h"
#include "tests/fuzz/installer_package_scratch.h"

// A crafted header can ask libarchive for one allocation of gigabytes or
// terabytes; where memory cannot back it the C library answers null and the
// archive is refused (10101), which is what the program does too. Here every
// request above 1 GiB is answered so: the sanitizer would stop at the larger
// ones, and the fuzzer takes one above its 2 GiB memory limit for a failure.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::FILE* sink = [] {
        std::FILE* f = std::fopen("/dev/null", "w");
        SetInstallLogStream(f);
        return f;
    }();
    (void)sink;
    const std::string& dest = installer_fuzz::scratch_folder("installer_7z_fuzz");
    TarnInstaller::C7zWrap wrap(CStdString(u"fuzz.7z"), CStdString(FromUtf8(dest)));
    const uint32_t rc = wrap.ExtractAllFromMemory(data, size);
    if (rc != 0 && rc != 10016 && (rc < 10100 || rc > 10108)) std::abort();
    installer_fuzz::empty_folder(dest);
    return 0;
}
