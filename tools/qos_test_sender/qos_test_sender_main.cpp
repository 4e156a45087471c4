// qos_test_sender send ADDRESS PORT SECONDS [KBPS]
//     sends one QoS media stream to ADDRESS:PORT, adapting its rate to the
//     receiver's reports, and prints the rate after every report.
// qos_test_sender receive PORT SECONDS
//     receives a stream on PORT (all local addresses) and answers it.
// Both print their counts at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/qos_test_sender/qos_link_peers.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: qos_test_sender send ADDRESS PORT SECONDS [KBPS]\n"
                         "       qos_test_sender receive PORT SECONDS\n");
    return 2;
}

int bound_socket(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "send" && (argc == 5 || argc == 6)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
        if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) return usage();
        const int fd = bound_socket(0);
        if (fd < 0) return 1;
        qos_tool::qos_test_sender_t sender(fd, to);
        if (argc == 6) sender.control().estimate = static_cast<uint32_t>(std::atoi(argv[5])) * 1000;
        sender.run(static_cast<uint32_t>(std::atoi(argv[4])) * 1000);
        for (const auto& [tick, rate] : sender.rate_log()) std::printf("%u %u\n", tick, rate);
        const auto f = sender.figures();
        std::printf("sent %u resent %u reports %u lost %u of %u\n", f.sent, f.resent, f.reports, f.lost, f.expected);
        close(fd);
        return 0;
    }
    if (mode == "receive" && argc == 4) {
        const int fd = bound_socket(static_cast<uint16_t>(std::atoi(argv[2])));
        if (fd < 0) return 1;
        qos_tool::qos_test_receiver_t receiver(fd);
        receiver.run(static_cast<uint32_t>(std::atoi(argv[3])) * 1000);
        const auto f = receiver.figures();
        std::printf("packets %u delivered %u nacks %u reports %u\n", f.packets, f.delivered, f.nacks, f.reports);
        close(fd);
        return 0;
    }
    return usage();
}
