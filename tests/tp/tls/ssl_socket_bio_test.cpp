// The socket BIO under our TLS sessions: a write to a peer that has gone
// fails with EPIPE and leaves the process alive (SIGPIPE keeps its default
// action here, which would end the test program); an empty non-blocking
// socket asks to retry; the peer's close reads as the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tp/h/ssl_socket_bio.h"

namespace {

struct bio_pair : ::testing::Test {
    int fds[2] = {-1, -1};
    BIO* bio = nullptr;
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        bio = kpl::new_socket_bio_nosignal(fds[0]);
        ASSERT_NE(bio, nullptr);
    }
    void TearDown() override {
        BIO_free(bio);
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

TEST_F(bio_pair, WriteToAGonePeerFailsWithEpipeWithoutASignal) {
    struct sigaction was {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &was);
    ::close(fds[1]);
    fds[1] = -1;
    const std::string data(4096, 'x');
    errno = 0;
    const int n = BIO_write(bio, data.data(), static_cast<int>(data.size()));
    const int err = errno;
    ::sigaction(SIGPIPE, &was, nullptr);
    EXPECT_LT(n, 0);
    EXPECT_EQ(err, EPIPE);
    EXPECT_FALSE(BIO_should_retry(bio));
}

TEST_F(bio_pair, BytesBothWaysRetryWhenEmptyAndEndOnClose) {
    EXPECT_EQ(BIO_write(bio, "hello", 5), 5);
    char in[16] = {};
    ASSERT_EQ(::read(fds[1], in, sizeof in), 5);
    EXPECT_EQ(std::string(in, 5), "hello");

    char out[16];
    EXPECT_LT(BIO_read(bio, out, sizeof out), 0);
    EXPECT_TRUE(BIO_should_retry(bio));
    EXPECT_TRUE(BIO_should_read(bio));

    ASSERT_EQ(::write(fds[1], "back", 4), 4);
    ASSERT_EQ(BIO_read(bio, out, sizeof out), 4);
    EXPECT_EQ(std::string(out, 4), "back");

    ::close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(BIO_read(bio, out, sizeof out), 0);
    EXPECT_FALSE(BIO_should_retry(bio));
    EXPECT_EQ(BIO_eof(bio), 1);
    int fd = -1;
    EXPECT_EQ(BIO_get_fd(bio, &fd), fds[0]);
    EXPECT_EQ(fd, fds[0]);
}

}  // namespace
