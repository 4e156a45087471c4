// The log file of a run: every run appends to
// <application data>/KTXMeetings/installer.txt (mode 0600); a clean-up run
// ("/cleanupinstallfolder") writes to a new temporary file instead.
#pragma once

#include <cstdio>
#include <string>

class InstallLogFile {
public:
    InstallLogFile() = default;
    ~InstallLogFile();
    InstallLogFile(const InstallLogFile&) = delete;
    InstallLogFile& operator=(const InstallLogFile&) = delete;

    // Opens the file and makes it the log's stream. False (and the log stays
    // on standard error) when the folder or the file cannot be had.
    bool InitLogFile(bool cleanup);
    const std::string& Path() const { return path_; }

private:
    std::FILE* file_ = nullptr;
    std::string path_;
};
