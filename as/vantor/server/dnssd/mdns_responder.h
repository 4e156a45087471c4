// A minimal mDNS responder (RFC 6762) for machines without a DNS-SD daemon:
// it announces the services registered with it and answers PTR, SRV, TXT and
// A questions for them on the multicast group, by multicast or, for legacy
// unicast questions, to the asker. No probing, no conflict resolution: the
// receiver's names are its own.
//
// Thread: add/remove from any thread (one lock); a worker thread of its own
// reads the socket, sleeping in poll until a packet or the stop event comes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class mdns_responder {
public:
    struct service {
        std::string instance;  // "Meeting Room"
        std::string type;      // "_airplay._tcp"
        uint16_t port = 0;
        std::string txt;       // encoded TXT record
    };

    mdns_responder() = default;
    ~mdns_responder() { stop(); }
    mdns_responder(const mdns_responder&) = delete;
    mdns_responder& operator=(const mdns_responder&) = delete;

    // Binds UDP 5353 (shared), joins 224.0.0.251 on every IPv4 interface of
    // the caller's network namespace and starts answering. False when the
    // socket cannot be had.
    bool start(const std::string& host_label = "");
    void stop();
    bool running() const { return fd_ >= 0; }

    // Returns an id for remove(); the service is announced at once.
    int add(const service& s);
    void remove(int id);

    // The answer to one query packet (empty when nothing of ours is asked);
    // `legacy` answers carry the question and the query's id. For tests.
    std::string answer(const uint8_t* query, size_t length, bool legacy);

private:
    void bonjour_server_thread();
    void announce(const service& s);
    std::string host_name() const { return host_ + ".local"; }

    std::mutex lock_;
    std::vector<std::pair<int, service>> services_;
    int next_id_ = 1;
    std::string host_;
    std::vector<uint32_t> addresses_;  // IPv4, network order
    int fd_ = -1, stop_fd_ = -1;
    std::thread worker_;
};
