// Per-thread message queues: posting, sending and retrieving messages.
//
// A thread gets its queue at its first queue call (get, peek, post, send or a
// window creation); a thread message posted to a thread without a queue fails.
// Retrieval serves, in this order: messages sent by other threads (dispatched
// inside the call, never returned), posted messages, WM_QUIT, WM_PAINT for a
// window with an invalid region, WM_TIMER for a due timer.
#pragma once

#include <cstdint>

#include "compat/window/types.h"

namespace compat::win {

// The calling thread's id (the kernel's thread id).
uint32_t current_thread_id();
// Makes the calling thread's queue now (what a PeekMessage with PM_NOREMOVE
// does on the system).
void ensure_queue();

// Queues a message for the thread owning `window` and returns at once. A null
// window posts a thread message to the calling thread. False for a window that
// does not exist or a full queue (last_error tells which).
bool post_message(hwnd window, uint32_t message, wparam wp, lparam lp);
// Queues a thread message (window null); false when the thread has no queue.
bool post_thread_message(uint32_t thread_id, uint32_t message, wparam wp, lparam lp);
// Ends the calling thread's message loop once its posted messages are served.
void post_quit_message(int exit_code);

// Calls the window procedure and answers its result. On another thread's
// window the caller blocks until that thread has served it, and meanwhile
// serves messages other threads send to it. 0 when the window does not exist
// or its thread ended.
lresult send_message(hwnd window, uint32_t message, wparam wp, lparam lp);
// On the owner thread the same as send_message; across threads it queues the
// message as a sent one and returns at once.
bool send_notify_message(hwnd window, uint32_t message, wparam wp, lparam lp);

// Waits for a message: > 0 a message, 0 WM_QUIT, -1 a filter window that does
// not exist. A filter window matches itself and its descendants; first/last
// of 0/0 match every message.
int get_message(msg& out, hwnd filter, uint32_t first, uint32_t last);
// Answers whether a message is there; PM_REMOVE takes it out of the queue.
bool peek_message(msg& out, hwnd filter, uint32_t first, uint32_t last, uint32_t flags);
// What the calling thread's queue holds now (QS_* bits).
inline constexpr uint32_t QS_POSTMESSAGE = 0x0008;
inline constexpr uint32_t QS_TIMER = 0x0010;
inline constexpr uint32_t QS_PAINT = 0x0020;
inline constexpr uint32_t QS_SENDMESSAGE = 0x0040;
uint32_t get_queue_status(uint32_t flags);

// The record of the message the calling thread retrieved last (get_message
// or peek_message): its time (tick of posting), the pointer's screen position
// then, packed as x in the low and y in the high 16 bits (signed), and the
// extra information its source attached (0 for plain posts).
uint32_t get_message_time();
uint32_t get_message_pos();
std::uintptr_t get_message_extra_info();
// Replaces the current record's extra information; answers the old value.
std::uintptr_t set_message_extra_info(std::uintptr_t value);

// Waits until the queue holds something new.
void wait_message();
// Calls the message's window procedure (or its timer callback).
lresult dispatch_message(const msg& m);
// Keyboard translation does not exist here; answers false.
bool translate_message(const msg& m);

}  // namespace compat::win
