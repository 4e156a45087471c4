// libFuzzer target for the installer's job-file reader: any document is read
// or refused, and every job it keeps has a known operation and the fields its
// operation needs. Built and run by scripts/fuzz.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "installer/install_error.h"
#include "installer/install_job_file.h"
#include "installer/install_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::FILE* sink = [] {
        std::FILE* f = std::fopen("/dev/null", "w");
        SetInstallLogStream(f);
        return f;
    }();
    (void)sink;
    ResetInstallErrors();
    InstallJobFile jobs;
    jobs.ParseText(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const InstallJobSet* set : {&jobs.install, &jobs.uninstall}) {
        for (const auto& f : set->fileJobs) {
            if (f.op == FileOp::NONE || f.dest.IsEmpty()) std::abort();
        }
        for (const auto& r : set->regJobs) {
            if (r.op == RegOp::NONE || r.path.IsEmpty() || r.type == RegValueType::none) std::abort();
        }
        for (const auto& s : set->shortcutJobs) {
            if (s.op == ShortCutOp::NONE || (s.target.IsEmpty() && s.linkFile.IsEmpty())) std::abort();
        }
        for (const auto& p : set->processJobs) {
            if (p.name.IsEmpty()) std::abort();
        }
    }
    if (!jobs.install.processJobs.empty()) std::abort();
    return 0;
}
