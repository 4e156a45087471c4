// The two ends of a QoS media stream over plain UDP, for driving the QoS
// receiver through real (possibly impaired) links.
//
// qos_test_sender_t sends media packets of one stream (media 3) paced at
// the rate its congestion control hands out, keeps each packet in a
// retransmission buffer, answers NACKs from it and turns every receiver
// report into a congestion-control step.
// qos_test_receiver_t feeds what arrives to a QoS receiver and sends the
// receiver's reports, NACKs and group ACKs back.
//
// Datagram framing of this tool (not a protocol of the product): 'M', the
// 9-byte QoS data header, then the media packet (a 2-byte QoS header, the
// data header length at byte 6, the extension flags at byte 20, an RTP
// packet from byte 21); or 'Q' and one QoS PDU.
//
// Threads: each end runs on the thread that calls run(); stop() and the
// figures may be read from any thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tp/h/qos_congestion.h"
#include "tp/h/qos_receiver.h"
#include "tp/h/qos_retrans_buffer.h"

namespace qos_tool {

constexpr uint8_t media_index = 3;

struct sender_figures_t {
    uint32_t rate = 0;       // bit/s handed out by the last step
    uint32_t sent = 0;       // first sends
    uint32_t resent = 0;     // answers to NACKs
    uint32_t reports = 0;    // receiver reports taken
    uint32_t lost = 0;       // packets the reports named lost
    uint32_t expected = 0;   // packets the reports expected
};

class qos_test_sender_t final : public kpl::qos_resend_sink_it {
public:
    // `fd`: a bound non-blocking UDP socket (kept open by the caller).
    qos_test_sender_t(int fd, const sockaddr_in& to, uint32_t payload_bytes = 1000);
    ~qos_test_sender_t() override;

    // The controller, to set its rates before run() (the owner's fields).
    kpl::congestion_control_t& control() { return cc_; }
    // Sends and answers until `ms` have passed or stop() is called. Every
    // step's handed-out rate is appended to the rate log.
    void run(uint32_t ms);
    void stop() { stop_ = true; }
    sender_figures_t figures();
    // (tick, rate) after each congestion-control step.
    std::vector<std::pair<uint32_t, uint32_t>> rate_log();

    void resend(uint8_t media, kpl::sent_packet_t& entry, uint32_t ts) override;

private:
    void send_media();
    void on_feedback(const uint8_t* p, size_t n);
    void on_report(const kpl::qos_recv_report_pdu_t& report);
    void send_datagram(const kpl::qos_data_header_t& h, const kpl::msg_db_t* packet);

    int fd_;
    sockaddr_in to_;
    uint32_t payload_bytes_;
    kpl::congestion_control_t cc_{0};
    std::unique_ptr<kpl::retransmission_buffer_t> buffer_;
    uint16_t seq_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    sender_figures_t figures_;
    std::vector<std::pair<uint32_t, uint32_t>> rate_log_;
};

struct receiver_figures_t {
    uint32_t packets = 0;     // media datagrams taken
    uint32_t delivered = 0;   // packets the receiver handed on
    uint32_t nacks = 0;       // NACK PDUs sent
    uint32_t reports = 0;     // receiver reports sent
};

class qos_test_receiver_t final : public kpl::qos_receiver_sink_it {
public:
    // `fd`: a bound non-blocking UDP socket; feedback goes to where media
    // came from.
    explicit qos_test_receiver_t(int fd);
    ~qos_test_receiver_t() override;

    void run(uint32_t ms);
    void stop() { stop_ = true; }
    receiver_figures_t figures();

    int on_notify(uint8_t media, const kpl::qos_command_block_t* command) override;
    int send(int kind, uint8_t media, kpl::msg_db_t* message) override;
    int spare() override { return 0; }

private:
    void on_datagram(const uint8_t* p, size_t n);

    int fd_;
    sockaddr_in peer_{};
    bool have_peer_ = false;
    std::unique_ptr<kpl::qos_receiver_t> rx_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    receiver_figures_t figures_;
};

}  // namespace qos_tool
