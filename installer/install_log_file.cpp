/*
 * Opens the log file and makes it the destination of log lines. InitLogFile picks a uniquely named
 * temporary file for a cleanup run, otherwise a fixed file that grows across runs. The object owns
 * the FILE and detaches it on destruction.
 */
#include "installer/install_log_file.h"

#include "compat/paths/paths.h"
#include "installer/install_log.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

InstallLogFile::~InstallLogFile() {
    if (file_ != nullptr) {
        // Detached before closing, so later lines fall back to stderr.
        SetInstallLogStream(nullptr);
        std::fclose(file_);
    }
}

bool InstallLogFile::InitLogFile(bool cleanup) {
    int fd = -1;
    std::string path;
    if (cleanup) {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/cleanfolderLogXXXXXX";
        fd = mkostemp(path.data(), O_CLOEXEC | O_APPEND);
    } else {
        const std::string data = compat::app_data_folder();
        if (data.empty()) return false;
        const std::string folder = compat::path_join(data, "KTXMeetings");
        if (compat::create_folder_chain(folder, 0700) != 0) return false;
        path = compat::path_join(folder, "installer.txt");
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) return false;
    file_ = fdopen(fd, "a");
    if (file_ == nullptr) {
        // A failed fdopen leaves the descriptor open and still ours to close.
        close(fd);
        return false;
    }
    path_ = path;
    SetInstallLogStream(file_);
    return true;
}
