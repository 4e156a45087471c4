// Events that other processes can reach: by an inherited descriptor, or by
// name. The compat::event of the kernel layer keeps its state in process
// memory, so it cannot be shared; here the state lives in the kernel object
// itself, where every holder sees it.
//
// Two kinds of object carry the state:
//   - an eventfd (unnamed events, handed to a child as an inherited
//     descriptor): set while its counter is not zero;
//   - a FIFO in the folder "events" of the private runtime folder (named
//     events): set while it holds unread bytes. The file is named "m." or
//     "a." (manual or automatic reset) followed by the event's name. Every
//     holder keeps it open for reading and writing, so a FIFO that nobody
//     holds any more (a writer-only probe open then fails with ENXIO) counts
//     as absent: opening by name does not find it, creating by name replaces
//     it, and the last holder to close it removes the file.
// A named event can also be inherited: its descriptor is accepted as an event
// when it is one of our FIFOs in that folder.
//
// Manual reset: set until reset, every waiter is released. Automatic reset:
// a wait that takes the event resets it, so one waiter is released. There is
// no pulse across processes.
#pragma once

#include "compat/kernel/event.h"
#include "compat/kernel/unique_fd.h"
#include "compat/kernel/wait.h"

#include <string>
#include <string_view>

namespace compat {

class process_event final : public waitable {
public:
    process_event() = default;  // empty
    ~process_event() override;
    process_event(process_event&&) noexcept;
    process_event& operator=(process_event&&) noexcept;

    // The results are 0 or an errno: EINVAL for a name that is not one path
    // component (or is too long), ENOENT for a name nobody holds, EBADF for a
    // descriptor that is not an event, EPERM for an object that is not ours.

    // An unnamed event on an eventfd; `inheritable` leaves the descriptor open
    // across exec, for a child to receive by number.
    int create_unnamed(reset_mode mode, bool initially_set, bool inheritable);
    // Creates the named event, or opens the live one of that name (which keeps
    // its own mode and state; `existed` tells).
    int create_named(std::string_view name, reset_mode mode, bool initially_set, bool inheritable,
                     bool* existed = nullptr);
    int open_named(std::string_view name);
    // Takes over descriptor `fd` received from the parent once it proved to be
    // an event: an eventfd (whose reset mode the caller states) or one of our
    // named events (which keeps its own). On success the descriptor belongs to
    // this object and is close-on-exec; otherwise it is left untouched.
    int adopt_inherited(int fd, reset_mode mode);
    void close();

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    reset_mode mode() const { return mode_; }
    const std::string& name() const { return name_; }  // "" for unnamed events

    bool set();
    bool reset();
    bool is_set() const;

    int poll_fd() const override { return fd_.get(); }
    take_result try_take(uint64_t ticket) override;

private:
    enum class kind { none, counter, fifo };
    void drain();

    unique_fd fd_;
    kind kind_ = kind::none;
    reset_mode mode_ = reset_mode::manual;
    std::string name_;
    std::string path_;
};

// The folder of named events ("" when no private folder can be had).
std::string named_event_folder();

// Removes the files of named events that nobody holds any more (left by
// processes that ended without closing them); live ones are never touched.
// Answers how many were removed.
std::size_t remove_stale_named_events();

// What an inherited descriptor is, checked before it is used.
enum class descriptor_kind { invalid, eventfd, named_event, other };
descriptor_kind inspect_descriptor(int fd);

}  // namespace compat
