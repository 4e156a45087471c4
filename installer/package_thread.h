// Checking and unpacking the product package.
//
// PackageDigest opens the package once; the digest is computed from that
// descriptor and the package thread extracts from the same descriptor, so the
// file that was checked is the file unpacked.
//
// CPackageHelperThread unpacks on its own thread (7z first, CAB second) and
// reports the result through the poster (WM_INSTALL_PREPAREPKG_COMPLETE).
// Start, IsRunning and Stop belong to the caller's thread.
#pragma once

#include "compat/kernel/thread.h"
#include "compat/kernel/unique_fd.h"
#include "installer/std_string.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The digests (lower-case hexadecimal SHA-256) of the packages this build
// accepts: the build setting VANTOR_INSTALLER_PACKAGE_SHA256, unless replaced.
std::vector<std::string> TrustedPackageDigests();
// Replaces the list (the scripts that build a package and tests inject theirs).
void SetTrustedPackageDigests(std::vector<std::string> digests);

class PackageDigest {
public:
    // Opens the package (no link followed). False when it cannot be opened.
    bool Create(const std::string& path);
    // Lower-case hexadecimal, computed once; "" when the file cannot be read,
    // is empty or is not a regular file.
    const std::string& GetDigest();
    bool IsTrustedPackage();
    // The open package, for the extraction (the object keeps no descriptor afterwards).
    compat::unique_fd TakeFile() { return std::move(fd_); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    compat::unique_fd fd_;
    std::string digest_;
    bool computed_ = false;
};

using PostMessageFn = std::function<void(uint32_t message, uint64_t wParam, int64_t lParam)>;

class CPackageHelperThread {
public:
    CPackageHelperThread() = default;
    virtual ~CPackageHelperThread();
    CPackageHelperThread(const CPackageHelperThread&) = delete;
    CPackageHelperThread& operator=(const CPackageHelperThread&) = delete;

    // True when the package descriptor, its path and the destination are given.
    bool SetParams(PostMessageFn post, compat::unique_fd package, const std::string& packagePath,
                   const std::string& destination);
    // False (and the running flag clear) when the thread cannot start.
    bool Start();
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    // Waits for the extraction to end (it does not look at the stop flag), at
    // most `timeout_ms`; false on a time-out.
    bool Stop(uint32_t timeout_ms = 600000);
    // The result of the last run (0 or a code).
    uint32_t Result() const { return result_.load(std::memory_order_acquire); }

private:
    void ThreadProc();

    PostMessageFn post_;
    compat::unique_fd package_;
    std::string packagePath_;
    std::string destination_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> result_{0};
    compat::thread thread_;
};
