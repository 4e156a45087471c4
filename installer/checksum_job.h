// The file check of the file jobs: the MD5 digest of one file is computed on a
// worker thread and compared with the expected value.
//
// Threads: Start, IsRunning, IsMatch and Stop belong to the caller's thread
// (the install worker); the digest is computed on the checksum thread. The
// running flag is the hand-over: the thread writes the job, then clears the
// flag (release); the caller reads the job only after seeing it clear
// (acquire).
#pragma once

#include "compat/kernel/thread.h"
#include "installer/md5.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct ChecksumJob {
    uint32_t id = 0;
    std::string path;      // UTF-8
    std::string expected;  // lower-case hexadecimal
    std::string computed;
    bool done = false;
};

class CValidateCheckSum {
public:
    CValidateCheckSum() = default;
    virtual ~CValidateCheckSum();
    CValidateCheckSum(const CValidateCheckSum&) = delete;
    CValidateCheckSum& operator=(const CValidateCheckSum&) = delete;

    // Starts the check; nothing happens for an empty path or expected digest,
    // or while a check runs. False when nothing was started.
    bool Start(const ChecksumJob& job);
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    // True only after a finished check whose digest equals the expected one
    // exactly (case-sensitive).
    bool IsMatch() const;
    // Waits at most `timeout_ms` for the check to end by itself. False on a
    // time-out (the check goes on).
    bool Wait(uint32_t timeout_ms);
    // Asks the thread to stop and waits for it at most `timeout_ms`. False
    // when it did not end in time (the check then never matches).
    bool Stop(uint32_t timeout_ms = 10000);
    // The job as the thread left it (only meaningful once not running).
    const ChecksumJob* Job() const { return job_.get(); }

private:
    void ThreadProc();

    std::unique_ptr<ChecksumJob> job_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    Quillon::MD5 md5_;
    compat::thread thread_;
};
