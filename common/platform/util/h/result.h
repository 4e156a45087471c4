// Result codes of the base runtime and the transport library.
//
// Operations answer small integers, 0 for success; the meanings below recur
// everywhere. A function answers one of these names, never the bare number,
// and callers compare against the names. Socket callbacks carry reasons of
// their own (tp/h/async_socket.h).
#pragma once

namespace kpl::rc {

inline constexpr int ok = 0;
// A bad or missing argument.
inline constexpr int bad_argument = 2;
// Delivery: the target thread is not running (or stopped).
inline constexpr int not_running = 2;
// A queue or buffer is full; the caller still owns what it offered.
inline constexpr int full = 3;
inline constexpr int not_found = 5;
inline constexpr int empty = 7;
// Out of range or exhausted (also: a limiter refused, a ring is full).
inline constexpr int exhausted = 8;
// Not available: no thread, socket, queue or other object to work with.
inline constexpr int not_available = 9;
inline constexpr int already_present = 10;
// Too few bytes, or the call would block.
inline constexpr int would_block = 11;
// Called on the wrong thread, or not allowed in this state.
inline constexpr int wrong_state = 12;
// Stopped or closed.
inline constexpr int closed = 13;
// Neither opening nor creating a named object gave a handle.
inline constexpr int no_handle = 14;
// Nothing is pending.
inline constexpr int nothing_pending = 15;
inline constexpr int timed_out = 16;
// Pending: the result follows as a callback.
inline constexpr int pending = 17;
// A send: the layer below kept the chain (it is no longer the caller's).
inline constexpr int kept = 19;
// A write wrote fewer bytes than asked.
inline constexpr int short_write = 22;
// A wait ended because the owner of a mutex ended while holding it.
inline constexpr int abandoned = 26;
// A system call failed.
inline constexpr int system_failed = 999;
// The same number where an object lacks the operation or option asked of it.
inline constexpr int unsupported = 999;

}  // namespace kpl::rc
