/*
 * Takes a snapshot of the handles of published windows that pass Accept and walks it with a
 * position that First leaves at 1, because First itself returns entry 0.
 */
#include "installer/window_iterator.h"

uint64_t CWindowIterator::First() {
    count_ = 0;
    position_ = 0;
    for (const cross_window::WindowRecord& w : cross_window::ListWindows()) OnWindow(w);
    position_ = 1;
    return count_ > 0 ? windows_[0] : 0;
}

uint64_t CWindowIterator::Next() {
    if (position_ >= count_) return 0;
    return windows_[static_cast<size_t>(position_++)];
}

bool CWindowIterator::OnWindow(const cross_window::WindowRecord& window) {
    if (Accept(window) && count_ < kMaxWindows) windows_[static_cast<size_t>(count_++)] = window.handle;
    return true;
}
