/*
 * Computes a file's digest on a worker thread that the caller can poll, wait for or cancel. Start
 * stores its own copy of the job and raises the running flag before the thread exists; ThreadProc
 * fills in that copy and clears the flag as its last step. A failed open, a read error or a stop
 * before end of file leaves the digest empty, which IsMatch treats as no match.
 */
#include "installer/checksum_job.h"

#include "compat/kernel/unique_fd.h"
#include "installer/install_log.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

CValidateCheckSum::~CValidateCheckSum() { Stop(); }

bool CValidateCheckSum::Start(const ChecksumJob& job) {
    if (job.path.empty() || job.expected.empty() || IsRunning()) return false;
    // The running flag clears shortly before the thread returns, so the previous thread is joined
    // before its handle and job are replaced.
    if (thread_.valid()) thread_.join();
    job_ = std::make_unique<ChecksumJob>(job);
    job_->computed.clear();
    job_->done = false;
    stop_.store(false, std::memory_order_relaxed);
    // Raised before the thread starts; otherwise a quick thread could clear it first and this
    // store would leave it set.
    running_.store(true, std::memory_order_release);
    thread_ = compat::thread([this] { ThreadProc(); }, "install checksum");
    if (!thread_.valid()) {
        running_.store(false, std::memory_order_release);
        InstallLogLine(InstallLogLevel::Error) << "[CValidateCheckSum::Start] cannot start the checksum thread";
        return false;
    }
    return true;
}

bool CValidateCheckSum::IsMatch() const {
    if (IsRunning() || !job_ || !job_->done) return false;
    return !job_->computed.empty() && job_->computed == job_->expected;
}

bool CValidateCheckSum::Wait(uint32_t timeout_ms) {
    if (!thread_.valid()) return true;
    if (thread_.join(timeout_ms) != compat::wait_object_0) {
        InstallLogLine(InstallLogLevel::Warning) << "[CValidateCheckSum::Wait] the check did not end within "
                                                 << static_cast<long long>(timeout_ms) << " ms";
        return false;
    }
    return true;
}

bool CValidateCheckSum::Stop(uint32_t timeout_ms) {
    stop_.store(true, std::memory_order_relaxed);
    if (!thread_.valid()) return true;
    if (thread_.join(timeout_ms) != compat::wait_object_0) {
        InstallLogLine(InstallLogLevel::Error) << "[CValidateCheckSum::Stop] the checksum thread did not end within "
                                               << static_cast<long long>(timeout_ms) << " ms";
        return false;
    }
    return true;
}

void CValidateCheckSum::ThreadProc() {
    ChecksumJob& job = *job_;
    md5_.Reset();
    compat::unique_fd fd(open(job.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) {
        char buffer[4096];
        while (!stop_.load(std::memory_order_relaxed)) {
            const ssize_t n = read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                // The digest is stored at end of file only, so a partly read file has none to
                // compare.
                job.computed = md5_.HexDigest();
                break;
            }
            md5_.Update(buffer, static_cast<long>(n));
        }
    }
    job.done = true;
    running_.store(false, std::memory_order_release);
}
