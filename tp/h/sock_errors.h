// Socket error numbers of the transport library.
//
// The library speaks the Winsock numbering (10035 would block, 10054 reset,
// ...). The operating system's errno becomes such a number at one place only:
// the socket wrappers store the translated value as the calling thread's last
// socket error right after a failed call, and every decision reads that value
// (or SO_ERROR for a pending connect), never a stale errno.
#pragma once

#include <cstdint>

namespace kpl {

enum : int {
    wsa_eintr = 10004,
    wsa_ebadf = 10009,
    wsa_eacces = 10013,
    wsa_efault = 10014,
    wsa_einval = 10022,
    wsa_emfile = 10024,
    wsa_ewouldblock = 10035,
    wsa_einprogress = 10036,
    wsa_ealready = 10037,
    wsa_enotsock = 10038,
    wsa_edestaddrreq = 10039,
    wsa_emsgsize = 10040,
    wsa_eprototype = 10041,
    wsa_enoprotoopt = 10042,
    wsa_eprotonosupport = 10043,
    wsa_eopnotsupp = 10045,
    wsa_eafnosupport = 10047,
    wsa_eaddrinuse = 10048,
    wsa_eaddrnotavail = 10049,
    wsa_enetdown = 10050,
    wsa_enetunreach = 10051,
    wsa_enetreset = 10052,
    wsa_econnaborted = 10053,
    wsa_econnreset = 10054,
    wsa_enobufs = 10055,
    wsa_eisconn = 10056,
    wsa_enotconn = 10057,
    wsa_eshutdown = 10058,
    wsa_etimedout = 10060,
    wsa_econnrefused = 10061,
    wsa_ehostdown = 10064,
    wsa_ehostunreach = 10065,
};

// The Winsock number of an errno value; 0 stays 0, unknown values pass
// through unchanged.
int wsa_from_errno(int e);

// The calling thread's last socket error (already translated).
int get_last_errno();
void set_last_errno(int wsa_error);
// Translates errno and stores it as the last socket error; answers it.
int store_errno();

// 11 (the raw EAGAIN), 10035 and 10036: the call would block or is in
// progress, nothing failed.
inline bool is_would_block(int e) { return e == 11 || e == wsa_ewouldblock || e == wsa_einprogress; }

// The pending error of a socket (SO_ERROR), translated; clears it.
int socket_pending_error(int fd);

}  // namespace kpl
