/*
 * Runs both ends of a media stream over UDP, each in a single loop that alternates timed work with
 * polling its socket. The sender paces packets by a rate, stores each one, and feeds incoming PDUs
 * to the retransmission buffer or the congestion controller, whose result becomes the next pacing
 * rate. The receiver hands media to a QoS receiver object, which answers through the send()
 * callback to the address the media came from. The mutex in each class covers only the figures and
 * the rate log, and it is not held while library objects are called, since these may call back
 * into methods that lock it.
 */
#include "tools/qos_test_sender/qos_link_peers.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/qos_ext_area.h"
#include "tp/h/qos_pdu.h"

namespace qos_tool {

namespace {

using kpl::msg_db_holder_t;
using kpl::msg_db_t;

constexpr uint32_t ssrc = 0x51E5D001;
constexpr uint32_t loss_timer_ms = 50;

// Joins the readable part of every node into one flat buffer, because a datagram is sent from
// contiguous memory.
std::vector<uint8_t> bytes_of(const msg_db_t* chain) {
    std::vector<uint8_t> out;
    for (const msg_db_t* n = chain; n; n = n->next) out.insert(out.end(), n->read_pos, n->read_pos + n->readable());
    return out;
}

msg_db_t* chain_of(const uint8_t* p, size_t n) {
    // At least one byte is requested even for empty input, so a packet without payload still gets
    // a message. The caller owns the result and puts it into a holder.
    msg_db_t* m = msg_db_t::new_instance(static_cast<uint32_t>(std::max<size_t>(n, 1)), nullptr, 0, 0);
    if (m && n) msg_db_t::write(m, p, static_cast<uint32_t>(n), nullptr);
    return m;
}

// The media packet as loss control reads it, carrying `seq` in its RTP body.
std::vector<uint8_t> media_bytes(uint16_t seq, uint32_t payload) {
    std::vector<uint8_t> b(21, 0);
    b[0] = 0x05;
    b[1] = 0x01;
    b[6] = 21;  // the data header length: no extension fields
    // A fixed RTP header: version 2, payload type 96, sequence number high byte first, and the
    // same time stamp of 1000 in each packet. Only the sequence number changes.
    const uint8_t rtp[12] = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0x03, 0xE8,
                             static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                             static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
    b.insert(b.end(), rtp, rtp + 12);
    // The packet is 21 + 12 + payload bytes long, 1033 for the default payload of 1000.
    b.resize(b.size() + payload, 0x5A);
    return b;
}

// The result is ignored on purpose: a datagram the socket does not take is simply one more lost
// packet for the loss control to deal with.
void send_to(int fd, const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
    (void)sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

// ------------------------------------------------------------------ sender

qos_test_sender_t::qos_test_sender_t(int fd, const sockaddr_in& to, uint32_t payload_bytes)
    : fd_(fd), to_(to), payload_bytes_(payload_bytes),
      buffer_(std::make_unique<kpl::retransmission_buffer_t>(this, media_index, 512)) {
    // These four working rates start equal. The controller's `estimate` is separate; a caller may
    // set it through control() and run() starts pacing from it.
    cc_.used_rate = cc_.send_rate = cc_.media_rate = cc_.confirm_rate = 4 * kpl::congestion_control_t::Mi;
}

qos_test_sender_t::~qos_test_sender_t() = default;

sender_figures_t qos_test_sender_t::figures() {
    std::lock_guard<std::mutex> g(lock_);
    return figures_;
}

std::vector<std::pair<uint32_t, uint32_t>> qos_test_sender_t::rate_log() {
    std::lock_guard<std::mutex> g(lock_);
    return rate_log_;
}

void qos_test_sender_t::send_datagram(const kpl::qos_data_header_t& h, const msg_db_t* packet) {
    // The marker and the 9-byte header take 10 of these 16 bytes.
    msg_db_holder_t head(msg_db_t::new_instance(16, nullptr, 0, 0));
    kpl::byte_writer_t w(head.get());
    w.write_u8('M');
    h.write(w);
    std::vector<uint8_t> out = bytes_of(head.get());
    const std::vector<uint8_t> body = bytes_of(packet);
    out.insert(out.end(), body.begin(), body.end());
    send_to(fd_, to_, out);
}

void qos_test_sender_t::send_media() {
    const uint32_t now = kpl::current_ticks();
    const std::vector<uint8_t> bytes = media_bytes(seq_, payload_bytes_);
    msg_db_holder_t packet(chain_of(bytes.data(), bytes.size()));
    kpl::qos_data_header_t h;
    h.byte0 = static_cast<uint8_t>(media_index << 2);
    h.seq = seq_;
    h.flags = kpl::qos_flag::loss_controlled;
    h.time_stamp = now;
    h.rtt_code = cc_.rtt_code_flagged;
    // Stored before it is sent, so that a NACK can be answered from the buffer. The header and the
    // RTP body carry the same number, and seq_ wraps from 65535 to 0.
    buffer_->store(seq_, h, packet.get(), 1, 0, now);
    send_datagram(h, packet.get());
    ++seq_;
    std::lock_guard<std::mutex> g(lock_);
    ++figures_.sent;
}

// Called back by the retransmission buffer. The original sequence number is kept so that the
// receiver can fill its gap. A nonzero `ts` is sent back as the time stamp with the echo flag;
// with zero the packet carries the current tick.
void qos_test_sender_t::resend(uint8_t, kpl::sent_packet_t& e, uint32_t ts) {
    kpl::qos_data_header_t h;
    h.byte0 = static_cast<uint8_t>(media_index << 2);
    h.seq = e.seq;
    h.flags = static_cast<uint8_t>(e.flags | kpl::qos_flag::retransmission | (ts ? kpl::qos_flag::echo : 0));
    h.time_stamp = ts ? ts : kpl::current_ticks();
    h.rtt_code = cc_.rtt_code_flagged;
    send_datagram(h, e.chain);
    std::lock_guard<std::mutex> g(lock_);
    ++figures_.resent;
}

void qos_test_sender_t::on_report(const kpl::qos_recv_report_pdu_t& pdu) {
    const uint32_t now = kpl::current_ticks();
    kpl::cc_report_set_t set;
    for (uint32_t i = 0; i < pdu.count; ++i) {
        const kpl::qos_stream_report_t& r = pdu.items[i].report;
        // A report can cover several streams; only this sender's own counts.
        if (pdu.items[i].media != media_index) continue;
        kpl::cc_report_t c;
        c.receive_rate = r.bitrate;
        c.expected = r.expected;
        c.lost = r.lost;
        c.queue_delay = r.delay_trend;
        c.jitter = r.jitter;
        // The report names the send time of the newest packet and how long
        // ago it arrived: the rest is the round trip.
        const uint32_t age = now - r.last_time_stamp;
        // With now 10000, a last stamp of 9900 and 30 ms idle, the age is 100 and the round trip
        // 70. When there is no stamp, or the age does not exceed the idle time, 1 is used so that
        // the value never becomes zero or wraps.
        c.rtt = r.last_time_stamp != 0 && age > r.idle ? age - r.idle : 1;
        c.ok_ok = r.ok_ok;
        c.ok_lost = r.ok_lost;
        c.lost_ok = r.lost_ok;
        c.lost_lost = r.lost_lost;
        // Streams may cover different spans, so the longest one becomes the period of the step.
        set.period = std::max<uint32_t>(set.period, r.duration);
        set.records.push_back(c);
        std::lock_guard<std::mutex> g(lock_);
        ++figures_.reports;
        figures_.lost += r.lost;
        figures_.expected += r.expected;
    }
    // Without a record for this stream the controller is not stepped, and rate and log stay as
    // they are.
    if (set.records.empty()) return;
    // The sender uses what it is handed: the controller may probe above it.
    const kpl::cc_step_result_t out = cc_.step(now, false, set);
    cc_.used_rate = out.rate;
    std::lock_guard<std::mutex> g(lock_);
    // run() reads this value before it schedules the next packet, which is how a report changes
    // the pacing.
    figures_.rate = out.rate;
    rate_log_.emplace_back(now, out.rate);
}

void qos_test_sender_t::on_feedback(const uint8_t* p, size_t n) {
    // The shortest usable datagram is the marker, a type byte and a version byte.
    if (n < 3 || p[0] != 'Q') return;
    msg_db_holder_t m(chain_of(p + 1, n - 1));
    kpl::byte_reader_t r(m.get());
    uint8_t type = 0, version = 0;
    r.read_u8(type).read_u8(version);
    if (r.status != 0) return;
    if (type == kpl::qos_type::nack) {
        kpl::nack_t nack;
        // The type and version were already consumed from the reader, so the version is handed
        // over separately and decode() continues after it. A PDU that fails to decode is dropped.
        nack.set_version_byte(version);
        if (nack.decode(r, true) == 0) buffer_->on_nack(nack);
    } else if (type == kpl::qos_type::group_ack) {
        kpl::group_ack_t ack;
        ack.set_version_byte(version);
        if (ack.decode(r, true) == 0) buffer_->on_group_ack(ack);
    } else if (type == kpl::qos_type::recv_report) {
        kpl::qos_recv_report_pdu_t report;
        report.set_version_byte(version);
        if (report.decode(r, true) == 0) on_report(report);
    }
}

void qos_test_sender_t::run(uint32_t ms) {
    const uint32_t start = kpl::current_ticks();
    uint64_t next_send_us = uint64_t{start} * 1000;
    uint8_t in[2048];
    {
        std::lock_guard<std::mutex> g(lock_);
        figures_.rate = cc_.estimate;
    }
    uint32_t rate = cc_.estimate;
    while (!stop_ && kpl::current_ticks() - start < ms) {
        const uint64_t now_us = uint64_t{kpl::current_ticks()} * 1000;
        if (now_us >= next_send_us) {
            send_media();
            {
                std::lock_guard<std::mutex> g(lock_);
                // The floor of 16000 bit/s keeps the division below away from zero and the gaps
                // between packets bounded.
                rate = std::max<uint32_t>(figures_.rate, 16000);
            }
            // The 43 bytes are the marker (1), the QoS header (9), the media header (21) and the
            // RTP header (12). IP and UDP headers are not counted.
            const uint64_t bits = uint64_t{payload_bytes_ + 43} * 8;
            // A 1000-byte payload is 8344 bits, so at 1000000 bit/s the next packet is due 8344
            // microseconds later. Advancing from the planned time evens out late wakeups, but at
            // most 20 ms of backlog is caught up, which limits the burst after a stall.
            next_send_us = std::max(next_send_us + bits * 1000000 / rate, now_us - 20000);
            continue;
        }
        pollfd p{fd_, POLLIN, 0};
        // Rounded up to whole milliseconds, since a wait of 0 would make the loop spin until the
        // packet is due. The cap of 100 ms lets stop() and the time limit take effect.
        const int wait = static_cast<int>(std::min<uint64_t>((next_send_us - now_us + 999) / 1000, 100));
        if (poll(&p, 1, wait) > 0 && (p.revents & POLLIN)) {
            ssize_t n;
            while ((n = recv(fd_, in, sizeof in, 0)) > 0) on_feedback(in, static_cast<size_t>(n));
        }
    }
}

// ------------------------------------------------------------------ receiver

qos_test_receiver_t::qos_test_receiver_t(int fd) : fd_(fd) {
    kpl::create_qos_receiver(this, rx_);
    const uint8_t on = 1;
    if (rx_) rx_->set_option(10, &on);
}

qos_test_receiver_t::~qos_test_receiver_t() = default;

receiver_figures_t qos_test_receiver_t::figures() {
    std::lock_guard<std::mutex> g(lock_);
    return figures_;
}

int qos_test_receiver_t::on_notify(uint8_t, const kpl::qos_command_block_t*) { return 0; }

int qos_test_receiver_t::send(int, uint8_t, msg_db_t* message) {
    // Takes ownership at once, so the message is released on each path, also when it is dropped
    // because no media has arrived yet and no peer is known.
    msg_db_holder_t m(message);
    if (!have_peer_) return 0;
    std::vector<uint8_t> out{'Q'};
    const std::vector<uint8_t> body = bytes_of(m.get());
    out.insert(out.end(), body.begin(), body.end());
    if (!body.empty()) {
        std::lock_guard<std::mutex> g(lock_);
        // The first byte of a PDU is its type.
        if (body[0] == kpl::qos_type::nack) ++figures_.nacks;
        if (body[0] == kpl::qos_type::recv_report) ++figures_.reports;
    }
    send_to(fd_, peer_, out);
    return 0;
}

void qos_test_receiver_t::on_datagram(const uint8_t* p, size_t n) {
    if (n < 1 + kpl::qos_data_header_t::size || p[0] != 'M' || !rx_) return;
    msg_db_holder_t head(chain_of(p + 1, kpl::qos_data_header_t::size));
    kpl::byte_reader_t r(head.get());
    kpl::qos_data_header_t h;
    if (h.read(r) != 0) return;
    const size_t at = 1 + kpl::qos_data_header_t::size;
    msg_db_holder_t packet(chain_of(p + at, n - at));
    const uint32_t now = kpl::current_ticks();
    // The size counted is that of the media packet, without the marker and the QoS header.
    rx_->account_packet(now, h, static_cast<uint32_t>(n - at));
    uint8_t drop = 0;
    uint16_t count = 0;
    msg_db_t* const* list = nullptr;
    rx_->on_media_packet(now, h, packet.get(), drop, count, list, 0);
    // Locked only after the calls into the receiver, because send() takes the same non-recursive
    // mutex and a callback from inside them would deadlock.
    std::lock_guard<std::mutex> g(lock_);
    ++figures_.packets;
    // The packet itself counts unless `drop` was set, plus those handed out in the list: drop 0
    // and count 2 add 3.
    figures_.delivered += (drop == 0 ? 1u : 0u) + count;
}

void qos_test_receiver_t::run(uint32_t ms) {
    const uint32_t start = kpl::current_ticks();
    uint32_t next_timer = start + loss_timer_ms;
    uint8_t in[4096];
    while (!stop_ && kpl::current_ticks() - start < ms) {
        const uint32_t now = kpl::current_ticks();
        // The signed difference stays right when the tick counter wraps: now 5 against a due time
        // of 0xFFFFFFFB gives 10, so the timer fires.
        if (static_cast<int32_t>(now - next_timer) >= 0) {
            if (auto* lc = rx_ ? rx_->loss_control(media_index) : nullptr) lc->timer_work();
            // Scheduled from now and not from the missed time, so a late loop does not run the
            // timer several times in a row.
            next_timer = now + loss_timer_ms;
        }
        pollfd p{fd_, POLLIN, 0};
        const int wait = std::max<int>(0, static_cast<int32_t>(next_timer - now));
        if (poll(&p, 1, wait) > 0 && (p.revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n;
            while ((n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
                // Set before the datagram is handled, so that feedback sent during the handling
                // already has an address.
                peer_ = from;
                have_peer_ = true;
                on_datagram(in, static_cast<size_t>(n));
                // recvfrom overwrites the length, so it must be restored before each call.
                len = sizeof from;
            }
        }
    }
}

}  // namespace qos_tool
