/*
 * Gives OpenSSL a socket BIO whose writes pass MSG_NOSIGNAL, so sending to a closed peer fails
 * with an error instead of raising SIGPIPE. The BIO's data pointer holds the descriptor number
 * itself, and nothing here closes it: the caller keeps the socket. ssl_set_fd_nosignal builds the
 * BIO from one shared method table and hands it to the SSL.
 */
#include "tp/h/ssl_socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace kpl {

namespace {

int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bio_write(BIO* b, const char* data, int length) {
    errno = 0;
    const int n = static_cast<int>(::send(fd_of(b), data, static_cast<size_t>(length), MSG_NOSIGNAL));
    BIO_clear_retry_flags(b);
    if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(b);
    return n;
}

int bio_read(BIO* b, char* out, int length) {
    if (!out) return 0;
    // recv returning 0 leaves errno alone, so an EAGAIN left by an earlier call would make
    // BIO_sock_should_retry report a retry where the peer has closed.
    errno = 0;
    const int n = static_cast<int>(::recv(fd_of(b), out, static_cast<size_t>(length), 0));
    BIO_clear_retry_flags(b);
    if (n <= 0) {
        if (BIO_sock_should_retry(n))
            BIO_set_retry_read(b);
        else if (n == 0)
            BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    }
    return n;
}

int bio_puts(BIO* b, const char* text) {
    int n = 0;
    while (text[n]) ++n;
    return bio_write(b, text, n);
}

long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
    switch (cmd) {
    case BIO_C_GET_FD:
        if (ptr) *static_cast<int*>(ptr) = fd_of(b);
        return fd_of(b);
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
    case BIO_CTRL_DUP:
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
        return 0;
    }
}

BIO_METHOD* method() {
    // Built once, thread-safely, on first use; a failed build stays null, so later calls fail too.
    static BIO_METHOD* m = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
        if (made) {
            BIO_meth_set_write(made, bio_write);
            BIO_meth_set_read(made, bio_read);
            BIO_meth_set_puts(made, bio_puts);
            BIO_meth_set_ctrl(made, bio_ctrl);
        }
        return made;
    }();
    return m;
}

}  // namespace

BIO* new_socket_bio_nosignal(int fd) {
    BIO_METHOD* m = method();
    if (!m || fd < 0) return nullptr;
    BIO* b = BIO_new(m);
    if (!b) return nullptr;
    BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    // Until init is set, BIO_read and BIO_write refuse the BIO.
    BIO_set_init(b, 1);
    return b;
}

int ssl_set_fd_nosignal(SSL* ssl, int fd) {
    if (!ssl) return 0;
    BIO* b = new_socket_bio_nosignal(fd);
    if (!b) return 0;
    // SSL_set_bio takes over the single reference, even though b serves both directions.
    SSL_set_bio(ssl, b, b);
    return 1;
}

}  // namespace kpl
