// A handler that keeps file writes off the logging threads: records are
// appended to one of two buffers, and a flush thread ("log flush thread")
// swaps the buffers and writes the full one to its FileHandler in one go,
// when the buffered bytes pass the threshold, on Flush, and at destruction.
#pragma once

#include "as/vantor/app/kqr_log_handlers.h"
#include "as/vantor/app/kqr_thread.h"
#include "compat/kernel/critical_section.h"
#include "compat/kernel/event.h"
#include "compat/kernel/thread_annotations.h"

#include <atomic>
#include <string>
#include <vector>

class MemoryHandler final : public Handler {
public:
    explicit MemoryHandler(const LogFileConfig& config);
    ~MemoryHandler() override;  // the buffered records reach the file first

    void Emit(const std::string& text, int32_t level) override;
    void Flush() override { wake_.set(); }
    bool file_open() const { return file_.is_open(); }

private:
    int32_t FlushRoutine(int32_t);
    void Drain();

    FileHandler file_;
    std::atomic<bool> stop_{false};
    compat::critical_section lock_{4000};
    // buffers_[filling_] is filled under lock_; the other one belongs to the
    // flush thread, which alone swaps them (under lock_) and drains its own.
    std::vector<std::string> buffers_[2];
    int filling_ VANTOR_GUARDED_BY(lock_) = 0;
    int32_t buffered_ VANTOR_GUARDED_BY(lock_) = 0;
    compat::event wake_{compat::reset_mode::automatic};
    int32_t threshold_;
    kqr_thread thread_;
};
