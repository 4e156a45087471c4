// Iterators over the top-level windows other processes of this user publish
// (see window_directory.h): First() enumerates them, Next() hands them out in
// enumeration order. At most 1,024 are kept.
//
// An instance belongs to one thread.
#pragma once

#include "installer/window_directory.h"

#include <array>
#include <cstdint>

class CWindowIterator {
public:
    static constexpr int kMaxWindows = 1024;

    CWindowIterator() = default;
    virtual ~CWindowIterator() = default;

    // Enumerates the windows; the first kept one, or 0.
    uint64_t First();
    // The next kept one, or 0 at the end.
    uint64_t Next();
    int Count() const { return count_; }

protected:
    // Keeps the window when Accept does and room is left; the enumeration always goes on.
    virtual bool OnWindow(const cross_window::WindowRecord& window);
    virtual bool Accept(const cross_window::WindowRecord&) { return true; }

private:
    std::array<uint64_t, kMaxWindows> windows_{};
    int count_ = 0;
    int position_ = 0;
};

// The visible windows of one process.
class CMainWindowIterator final : public CWindowIterator {
public:
    explicit CMainWindowIterator(uint32_t pid) : pid_(pid) {}

protected:
    bool Accept(const cross_window::WindowRecord& window) override { return window.visible && window.pid == pid_; }

private:
    uint32_t pid_;
};
