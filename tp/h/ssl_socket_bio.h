// The socket BIO under our TLS sessions: reads and writes one descriptor
// like OpenSSL's own socket BIO, but writes with MSG_NOSIGNAL, so a peer
// that has reset the connection makes a write fail with EPIPE instead of
// raising SIGPIPE in the process. The descriptor is never closed by it.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace kpl {

// A new BIO over `fd` (null when OpenSSL cannot make one).
BIO* new_socket_bio_nosignal(int fd);

// Puts one such BIO under `ssl` for both directions; 1 done, 0 failed (as
// SSL_set_fd answers).
int ssl_set_fd_nosignal(SSL* ssl, int fd);

}  // namespace kpl
