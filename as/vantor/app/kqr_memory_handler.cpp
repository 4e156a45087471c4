/*
 * Collects log records in memory and writes them from one thread; Emit and Drain hold lock_ only
 * to append or to swap, so a slow file write holds up no logging call.
 */
#include "as/vantor/app/kqr_memory_handler.h"

MemoryHandler::MemoryHandler(const LogFileConfig& config)
    : file_(config), threshold_(config.memory_threshold), thread_(this, &MemoryHandler::FlushRoutine, 0) {
    thread_.start("log flush thread");
}

MemoryHandler::~MemoryHandler() {
    // Must come before the wake: a thread woken first could still read false, wait again and leave
    // join hanging.
    stop_.store(true, std::memory_order_release);
    wake_.set();
    thread_.join();
    thread_.close();
}

void MemoryHandler::Emit(const std::string& text, int32_t) {
    compat::section_guard guard(lock_);
    buffered_ += static_cast<int32_t>(text.size());
    buffers_[filling_].push_back(text);
    if (buffered_ > threshold_) wake_.set();
}

int32_t MemoryHandler::FlushRoutine(int32_t) {
    while (!stop_.load(std::memory_order_acquire)) {
        compat::wait_one(wake_, compat::wait_infinite);
        Drain();
    }
    Drain();  // what came in while the last drain ran
    return 0;
}

void MemoryHandler::Drain() {
    int full;
    {
        compat::section_guard guard(lock_);
        full = filling_;
        filling_ = 1 - filling_;
        buffered_ = 0;
    }
    std::string text;
    for (const auto& s : buffers_[full]) text += s;
    buffers_[full].clear();
    if (!text.empty()) file_.Emit(text, kqr_level_text);
}
