/*
 * Translates errno values into the wsa_ error codes and keeps a last-error value for each thread.
 * A failed call's errno goes through store_errno, which maps and saves it for get_last_errno;
 * set_last_errno saves a code as given, without mapping.
 */
#include "tp/h/sock_errors.h"

#include <cerrno>
#include <sys/socket.h>

namespace kpl {

namespace {
thread_local int t_last_error = 0;
}

int wsa_from_errno(int e) {
    switch (e) {
    case 0: return 0;
    case EINTR: return wsa_eintr;
    case EBADF: return wsa_ebadf;
    case EACCES: case EPERM: return wsa_eacces;
    case EFAULT: return wsa_efault;
    case EINVAL: return wsa_einval;
    case EMFILE: case ENFILE: return wsa_emfile;
    // On Linux EWOULDBLOCK has the same value, so a label for it would be a duplicate case.
    case EAGAIN: return wsa_ewouldblock;
    case EINPROGRESS: return wsa_einprogress;
    case EALREADY: return wsa_ealready;
    case ENOTSOCK: return wsa_enotsock;
    case EDESTADDRREQ: return wsa_edestaddrreq;
    case EMSGSIZE: return wsa_emsgsize;
    case EPROTOTYPE: return wsa_eprototype;
    case ENOPROTOOPT: return wsa_enoprotoopt;
    case EPROTONOSUPPORT: return wsa_eprotonosupport;
    case EOPNOTSUPP: return wsa_eopnotsupp;
    case EAFNOSUPPORT: return wsa_eafnosupport;
    case EADDRINUSE: return wsa_eaddrinuse;
    case EADDRNOTAVAIL: return wsa_eaddrnotavail;
    case ENETDOWN: return wsa_enetdown;
    case ENETUNREACH: return wsa_enetunreach;
    case ENETRESET: return wsa_enetreset;
    case ECONNABORTED: return wsa_econnaborted;
    case ECONNRESET: case EPIPE: return wsa_econnreset;
    case ENOBUFS: case ENOMEM: return wsa_enobufs;
    case EISCONN: return wsa_eisconn;
    case ENOTCONN: return wsa_enotconn;
    case ESHUTDOWN: return wsa_eshutdown;
    case ETIMEDOUT: return wsa_etimedout;
    case ECONNREFUSED: return wsa_econnrefused;
    case EHOSTDOWN: return wsa_ehostdown;
    case EHOSTUNREACH: return wsa_ehostunreach;
    // Unmapped values pass through unchanged, so a result can still be a plain errno number.
    default: return e;
    }
}

int get_last_errno() { return t_last_error; }
void set_last_errno(int wsa_error) { t_last_error = wsa_error; }
// Call this straight after the failure, before another call overwrites errno.
int store_errno() { return t_last_error = wsa_from_errno(errno); }

int socket_pending_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a pending error is reported once. It is only returned;
    // the thread's saved error changes just when getsockopt itself fails.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return store_errno();
    return wsa_from_errno(err);
}

}  // namespace kpl
