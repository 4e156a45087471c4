/*
 * The receiving end of QoS: measures incoming media and probes, and answers with reports, NACKs
 * and group ACKs through the sink. A media packet goes through the duplicate test or loss control,
 * then into the statistics of its stream, and then may trigger the periodic work. There is no
 * timer here: reports, quality notices and statistics lines come only when a packet brings a new
 * time. Control messages work on the same state, closing probes, setting levels and changing the
 * retransmission settings from which loss control is created.
 */
#include "tp/h/qos_receiver.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/log_control.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/uuid.h"
#include "compat/paths/paths.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/qos_ext_area.h"

namespace kpl {

namespace {

constexpr uint32_t qos_log_module = 12;
constexpr uint32_t five_seconds = 5000;
constexpr uint32_t statistics_interval = 60000;
constexpr uint32_t max_line = 1023;

// The bandwidth overrides sent by any receiver of the process.
std::array<std::atomic<uint32_t>, qos_receiver_t::media_count> last_override{};

// Reads the header of a QoS PDU into a bare header object.
class qos_header_t final : public pdu_base_t {
public:
    uint32_t encoded_size(bool) const override { return 0; }
    uint32_t encode(byte_writer_t&, bool) override { return qos_out_of_range; }
    uint32_t decode(byte_reader_t& r, bool body_only) override { return decode_header(r, body_only); }
};

// The header was already consumed to learn the type, so its fields are copied over and the body
// alone is decoded. Reading a header again would eat the first bytes of the body.
template <typename T>
uint32_t decode_body(T& pdu, const pdu_base_t& header, byte_reader_t& r) {
    pdu.set_type(header.type());
    pdu.set_version_byte(header.version_byte());
    return pdu.decode(r, true);
}

// Across the wrap of the clock the result is one less than the plain difference: from 4294967290
// to 4 it is 9, not 10.
uint32_t elapsed(uint32_t now, uint32_t t) { return now - t - (now < t ? 1 : 0); }

// The leading decimal integer of a line (spaces and a sign allowed); 0 when none.
long leading_integer(const char* line) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(line, &end, 10);
    return end == line ? 0 : v;
}

}  // namespace

int create_qos_receiver(qos_receiver_sink_it* sink, std::unique_ptr<qos_receiver_t>& out) {
    out = std::make_unique<qos_receiver_t>(sink);
    return 0;
}

// The sink is kept as a plain pointer and must stay valid while the receiver is used. It may be
// null; messages are then encoded and dropped.
qos_receiver_t::qos_receiver_t(qos_receiver_sink_it* sink) : sink_(sink) {
    stream_mode_.fill(255);
    // Both settings sets start with these tries, which hold until a retransmission info message
    // replaces them.
    for (settings_set_t& set : settings_) {
        set[1].max_tries = 0;
        set[2].max_tries = 3;
        set[3].max_tries = 2;
    }
    if (log_control_t* c = log_control_t::instance()) c->register_row(qos_log_module, "QOS", log_info, nullptr);
}

qos_receiver_t::~qos_receiver_t() = default;

int qos_receiver_t::on_command(uint32_t media, const qos_command_block_t* command) {
    if (media >= media_count || !command) return -1;
    switch (command->code) {
    case qos_command_block_t::set_report_interval:
        if (!command->data) return -1;
        // The caller's data must hold at least as many bytes as the interval member; copying them
        // makes no demand on alignment.
        std::memcpy(&report_interval_, command->data, sizeof report_interval_);
        return 0;
    case qos_command_block_t::send_confirm: {
        qos_loss_congestion_confirm_notification_pdu_t pdu(static_cast<uint8_t>(media));
        return send_pdu(pdu, 1, static_cast<uint8_t>(media)) ? 0 : -1;
    }
    default:
        return -1;
    }
}

// Encodes a PDU into a new message and passes it to the sink. On a failed encoding the holder
// still owns the message. True means that the encoding worked, also when there is no sink to take
// the result.
bool qos_receiver_t::send_pdu(pdu_base_t& pdu, int kind, uint8_t media) {
    msg_db_holder_t message(msg_db_t::new_instance(pdu.encoded_size(false), nullptr, 0, 0));
    if (!message.get()) return false;
    byte_writer_t w(message.get());
    if (pdu.encode(w, false) != 0) return false;
    if (!sink_) return true;
    // detach gives up the holder's claim, so from here on the message is the sink's to release.
    sink_->send(kind, media, message.detach());
    return true;
}

void qos_receiver_t::send_report(qos_recv_report_pdu_t& pdu, uint8_t media, int kind) { send_pdu(pdu, kind, media); }

// All streams restart together because one report covers them all and they share
// last_report_time_. What was measured since the last report is discarded.
void qos_receiver_t::reset_all_streams(uint32_t now) {
    for (auto& r : stream_reports_)
        if (r) r->reset(true, now);
    last_report_time_ = now;
}

// Returns 1 for a probe packet that carries the mark, and 0 otherwise.
int qos_receiver_t::account_packet(uint32_t now, const qos_data_header_t& header, uint32_t length) {
    const uint8_t m = header.media();
    const uint8_t s = header.sub_stream();
    if (header.is_probe()) {
        auto& r = probe_reports_[s];
        if (!r) r = std::make_unique<receiver_report_t>(s, m, 1);
        // In a probe the top bit of the number tells one probe from the next and the other 15 bits
        // count its packets: 0x8003 is packet 3 of a probe with cycle 1.
        const uint16_t c = header.seq >> 15;
        if (!r->in_period()) {
            if (c == r->cycle) return 0;  // a late packet of a finished probe
            r->cycle = c;
            r->reset(true, now);
        } else if (c != r->cycle) {
            // The bit changed while the old probe was still open, so a new probe has begun before
            // the end message of the last was handled. The old measurement is dropped without a
            // report.
            r->cycle = c;
            r->reset(true, now);
        }
        r->on_packet(now, header, length, header.seq & 0x7FFF);
        return header.mark() ? 1 : 0;
    }

    auto& r = stream_reports_[m];
    // A media that moves to another sub stream starts over with a fresh object, as its old numbers
    // say nothing about the new ones.
    if (!r || r->sub_stream() != s) {
        r = std::make_unique<receiver_report_t>(s, m, 0);
        reset_all_streams(now);
    }
    // The number lies too far from the base for the arrival map. After the restart the next packet
    // of each space sets a new base.
    if (r->on_packet(now, header, length, header.seq) == receiver_report_t::out_of_window) reset_all_streams(now);
    if (now - last_report_time_ >= report_interval_) {
        // The order matters: finish fills the records, the report copies them, and reset wipes
        // them. Passing false lets the next period go on from the highest number seen, so packets
        // lost between two periods are still counted.
        for (auto& x : stream_reports_)
            if (x) x->finish(now);
        send_periodic_report();
        for (auto& x : stream_reports_)
            if (x) x->reset(false, now);
        last_report_time_ = now;
    }
    return 0;
}

void qos_receiver_t::send_periodic_report() {
    qos_recv_report_pdu_t pdu(qos_type::recv_report);
    uint8_t last_media = 0;
    for (uint32_t m = 0; m < media_count; ++m) {
        const receiver_report_t* r = stream_reports_[m].get();
        // A stream that expected nothing in this period is left out of the report.
        if (!r || r->record().expected == 0) continue;
        auto& item = pdu.items[pdu.count++];
        item.marker = 0xAA;
        item.sub_stream = r->sub_stream();
        item.media = r->media();
        item.report = r->record();
        last_media = r->media();
        // The capability message goes out once, along with the first report on media 1. It is
        // marked as sent only after the sink took it, so a failure is tried again with the next
        // report; reset_stream clears the mark.
        if (m == 1 && !capability_sent_[1]) {
            qos_receiver_capability_pdu_t capability(1);
            msg_db_holder_t message(msg_db_t::new_instance(capability.encoded_size(false), nullptr, 0, 0));
            byte_writer_t w(message.get());
            if (message.get() && capability.encode(w, false) == 0 && sink_) {
                sink_->send(1, 1, message.detach());
                capability_sent_[1] = true;
            }
        }
    }
    if (pdu.count == 0) return;
    // The report is sent under the highest media number it contains, since the loop goes upwards:
    // media 1 and 3 go out under 3.
    send_report(pdu, last_media, 2);
}

void qos_receiver_t::send_probe_report(uint32_t sub_stream) {
    const receiver_report_t* r = probe_reports_[sub_stream].get();
    // The record must have been finished before. Probes with 3 or fewer expected packets get no
    // report.
    if (!r || r->record().expected <= 3) return;
    qos_recv_report_pdu_t pdu(qos_type::probe_report);
    pdu.count = 1;
    pdu.items[0].sub_stream = static_cast<uint8_t>(sub_stream);
    pdu.items[0].media = r->media();
    pdu.items[0].report = r->record();
    send_report(pdu, r->media(), 1);
}

// Two sets of settings can be stored for a media. Once both have been received, the mode chooses
// between them; until then the set named last is used.
uint32_t qos_receiver_t::set_for_new(uint32_t media) const {
    if (settings_[0][media].valid && settings_[1][media].valid) return mode_ != 0 ? 1 : 0;
    return current_set_;
}

void qos_receiver_t::create_loss_control(uint32_t media) {
    const setting_t& entry = settings_[set_for_new(media)][media];
    auto lc = std::make_unique<loss_control_receiver_t>(this, static_cast<uint8_t>(media), entry.max_tries);
    // A copy count outside 1 to 5 is passed over, and loss control keeps the value it was built
    // with.
    if (entry.copies >= 1 && entry.copies <= 5) lc->set_copies(entry.copies);
    lc->set_groups_allowed(entry.groups_allowed);
    const uint8_t flags = static_cast<uint8_t>(options_ & 0xFF);
    lc->set_groups_on(&flags);
    loss_control_[media] = std::move(lc);
}

// Handles one media packet. The outputs are cleared first, because a packet that bypasses loss
// control leaves them so; drop is 255 for a repeated audio packet, which still counts in the
// statistics.
int qos_receiver_t::on_media_packet(uint32_t now, const qos_data_header_t& header, msg_db_t* payload, uint8_t& drop,
                                    uint16_t& count, msg_db_t* const*& list, uint32_t length) {
    const uint8_t m = header.media();
    const uint8_t f = header.flags;
    drop = 0;
    count = 0;
    list = nullptr;
    if (m == 1 && (f & qos_flag::loss_controlled) == 0) {
        // The table remembers the last number seen for each low byte: 300 goes into slot 44 and is
        // known as a duplicate until 556 takes that slot.
        uint16_t& last = last_seq_audio_[header.seq & 0xFF];
        if (last == header.seq)
            drop = 255;  // a duplicate, still accounted
        else
            last = header.seq;
    } else if ((f & qos_flag::loss_controlled) || (m == 2 && mode_ != 0)) {
        // Loss control is made on the first packet that needs it, with the settings known by then.
        if (!loss_control_[m]) create_loss_control(m);
        loss_control_receiver_t& lc = *loss_control_[m];
        lc.set_rtt_code(header.rtt_code);
        if ((f & qos_flag::skip_notice) && payload) lc.on_skip_notice(payload);
        const int r = lc.on_packet(header.seq, header, payload, drop, count, list);
        // A retransmission for which loss control returns 0 ends here, so it adds no bytes and
        // triggers no periodic work.
        if (r == 0 && (f & qos_flag::retransmission)) return 0;
    }
    // Without a payload, as with probe filler, the size is the one the caller states.
    const uint32_t n = payload ? msg_db_t::length(payload) : length;
    account_packet(now, header, n);
    five_second_tick(now);
    if ((f & qos_flag::loss_controlled) && (m == 2 || m == 3)) statistics_line(now, m);
    return 0;
}

void qos_receiver_t::five_second_tick(uint32_t now) {
    // A time of 0 means not started, so the first packet only starts the clock.
    if (tick_time_ == 0) tick_time_ = now;
    if (elapsed(now, tick_time_) <= five_seconds) return;
    tick_time_ = now;
    // Two passes are needed: any stream may pull the shared min_level_ down to 0, and all notices
    // have to carry the final value.
    for (auto& r : stream_reports_)
        if (r) r->aggregate_5s(min_level_, smoothed_loss_);
    for (auto& r : stream_reports_)
        if (r) r->notify_quality(sink_, min_level_);
}

void qos_receiver_t::statistics_line(uint32_t now, uint32_t m) {
    // The first call for a media only starts its interval; the line follows with a later packet.
    if (monitor_time_[m] == 0) {
        monitor_time_[m] = now;
        return;
    }
    if (elapsed(now, monitor_time_[m]) <= statistics_interval || !loss_control_[m]) return;
    monitor_time_[m] = now;
    const loss_stats_t c = loss_control_[m]->take_stats();
    // Both rates are in thousandths and use the low 16 bits of their counter: 5 duplicates among
    // 1000 packets give 5. The tests keep a zero count from being a divisor.
    const uint32_t dup = (c.duplicates % 65536 != 0 && c.packets != 0) ? (c.duplicates % 65536) * 1000 / c.packets : 0;
    const uint32_t grp =
        (c.group_packets % 65536 != 0 && c.delivered != 0) ? (c.group_packets % 65536) * 1000 / c.delivered : 0;

    uuid_t id;
    // Each half of the id is built from eight bytes with the last one on top, so bytes 7 and 15
    // are the most significant.
    for (int i = 7; i >= 0; --i) id.first = (id.first << 8) | channel_id_[i];
    for (int i = 15; i >= 8; --i) id.second = (id.second << 8) | channel_id_[i];
    std::string text;
    uuid_t::to_string(id, text);
    text += ",CRLPS,";
    text += std::to_string(monitor_id_);
    text += ',';
    text += std::to_string(m);
    text += ',';
    text += std::to_string(static_cast<int32_t>(stream_mode_[m]));
    // The values carry no names, so their place in this list is their only meaning to a reader of
    // the line. Moving one changes the format.
    for (uint32_t v : {now, smoothed_loss_, c.nack_interval, dup, c.packets, c.duplicates, grp, c.delivered,
                       c.group_packets, c.given_up, c.settled_by_group, c.header_only, c.settled_by_notice,
                       c.groups_completed, c.retransmissions})
    {
        text += ',';
        text += std::to_string(v);
    }
    if (text.size() > max_line) text.resize(max_line);
    qos_monitor_pdu_t pdu(text);
    send_pdu(pdu, 0, 1);
}

// Returns -1 without a message, the decoding status when the message cannot be read, and 0
// otherwise, also for types that are ignored.
int qos_receiver_t::on_qos_pdu(uint32_t now, msg_db_t* chain, int32_t selector) {
    if (!chain) return -1;
    byte_reader_t r(chain);
    qos_header_t header;
    if (const uint32_t st = header.decode_header(r, false); st != 0) return static_cast<int>(st);
    switch (header.type()) {
    case qos_type::probe_end: {
        qos_probe_end_pdu_t pdu;
        if (const uint32_t st = decode_body(pdu, header, r); st != 0) return static_cast<int>(st);
        receiver_report_t* p = probe_reports_[pdu.probe_stream].get();
        // A repeated end message finds the period closed and does nothing. The record must be
        // finished before it is reported, and then the media streams begin a new period.
        if (p && p->in_period()) {
            p->finish(now);
            send_probe_report(pdu.probe_stream);
            reset_all_streams(now);
        }
        return 0;
    }
    case qos_type::probe_dummy_data: {
        qos_probe_dummy_data_pdu_t pdu;
        if (const uint32_t st = decode_body(pdu, header, r); st != 0) return static_cast<int>(st);
        uint8_t drop = 0;
        uint16_t count = 0;
        msg_db_t* const* list = nullptr;
        // Filler is accounted like a media packet that has only a length. The outputs are of no
        // use here and are discarded.
        on_media_packet(now, pdu.data_header, nullptr, drop, count, list, pdu.dummy_length);
        return 0;
    }
    case qos_type::monitor: {
        qos_monitor_pdu_t pdu;
        // The message is decoded only to return its status; the text is not used.
        const uint32_t st = decode_body(pdu, header, r);
        return static_cast<int>(st);
    }
    case qos_type::network_info: {
        qos_network_info_pdu_t pdu;
        if (const uint32_t st = decode_body(pdu, header, r); st != 0) return static_cast<int>(st);
        on_network_info(pdu);
        return 0;
    }
    case qos_type::retrans_info: {
        qos_retrans_info_pdu_t pdu;
        if (const uint32_t st = decode_body(pdu, header, r); st != 0) return static_cast<int>(st);
        on_retrans_info(pdu, selector);
        return 0;
    }
    case qos_type::loss_congestion_confirm_request: {
        qos_loss_congestion_confirm_request_pdu_t pdu;
        if (const uint32_t st = decode_body(pdu, header, r); st != 0) return static_cast<int>(st);
        if (sink_) {
            qos_command_block_t block;
            block.code = qos_command_block_t::confirm_requested;
            sink_->on_notify(pdu.media, &block);
        }
        return 0;
    }
    default:
        return 0;  // reports, NACKs, group ACKs and the receiver's own types are not read
    }
}

void qos_receiver_t::on_network_info(const qos_network_info_pdu_t& pdu) {
    uint8_t lowest = 255;
    bool matched = false;
    for (uint32_t i = 0; i < pdu.count && i < 7; ++i) {
        const auto& e = pdu.entries[i];
        // Entries for a media without a running stream are skipped and have no part in the lowest
        // level.
        if (e.media >= media_count || !stream_reports_[e.media]) continue;
        stream_reports_[e.media]->set_network_info(e.net_value1, e.net_value2, e.level,
                                                   pdu.bandwidth_level(e.media));
        if (!matched || e.level < lowest) lowest = e.level;
        matched = true;
    }
    // With levels 3 and 2 matched, the result is 2; with none matched it is 255. A later
    // five-second check can lower it to 0, where it stays until the next network info.
    min_level_ = matched ? lowest : 255;
}

void qos_receiver_t::on_retrans_info(const qos_retrans_info_pdu_t& pdu, int32_t selector) {
    const uint8_t m = pdu.media;
    const uint8_t t = pdu.max_tries();
    // Too many tries or an unknown media rejects the whole message before any setting is changed.
    if (t > qos_retrans_info_pdu_t::max_accepted_tries || m >= media_count) return;
    // A selector of -1 updates the set in use without marking it valid. Of the others, 0 names the
    // first set and any other value the second.
    if (selector != -1) {
        current_set_ = selector == 0 ? 0 : 1;
        settings_[current_set_][m].valid = true;
    }
    setting_t& entry = settings_[current_set_][m];
    entry.max_tries = t;
    entry.copies = pdu.ack_copies();
    entry.groups_allowed = pdu.peer_groups() == 1;
    // A running loss control is changed only when it would be built from this same set. Zero tries
    // are stored for later creation but not passed to a running one.
    if (t != 0 && loss_control_[m] && set_for_new(m) == current_set_) {
        loss_control_receiver_t& lc = *loss_control_[m];
        lc.set_max_tries(t);
        if (entry.copies >= 1 && entry.copies <= 5) lc.set_copies(entry.copies);
        lc.set_groups_allowed(entry.groups_allowed);
    }
}

void qos_receiver_t::reset_stream(uint32_t media, uint8_t mode, uint32_t stream_mode) {
    // The mode belongs to the whole receiver, so it is taken over even when the media number is
    // out of range.
    mode_ = mode;
    if (media >= media_count) return;
    stream_reports_[media].reset();
    loss_control_[media].reset();
    capability_sent_[media] = false;
    stream_mode_[media] = stream_mode & 0xFF;
}

int qos_receiver_t::set_option(int32_t kind, const void* data) {
    if (!data) return -1;
    switch (kind) {
    case 0:
        std::memcpy(channel_id_.data(), data, channel_id_.size());
        return 0;
    case 1:
        std::memcpy(&monitor_id_, data, sizeof monitor_id_);
        return 0;
    case 10:
        // The option can be switched on but not off here, and it reaches only a loss control
        // created afterwards.
        if (*static_cast<const uint8_t*>(data) & 1) options_ |= 1;
        return 0;
    default:
        return -1;
    }
}

// The NACK is encoded during the call, which may shorten its list; it stays the caller's object.
void qos_receiver_t::on_nack(nack_t* nack) {
    if (nack) send_pdu(*nack, 2, nack->media);
}

void qos_receiver_t::on_group_ack(group_ack_t* ack) {
    if (ack) send_pdu(*ack, 2, ack->media);
}

std::string qos_receiver_t::bandwidth_override_path() {
    const std::string config = compat::config_folder();
    // An empty path tells apply_bandwidth_override that there is no file to open.
    if (config.empty()) return {};
    return compat::path_join(compat::path_join(config, "vantor"), "remote_qos.ini");
}

void qos_receiver_t::apply_bandwidth_override() { apply_bandwidth_override(bandwidth_override_path()); }

// The first line of the file is the media, the second the bandwidth: 2 and 500 ask for 500 on
// media 2. A missing or unreadable file leaves the media at 0, which the range test below turns
// into no action.
void qos_receiver_t::apply_bandwidth_override(const std::string& path) {
    long media = 0, bandwidth = 0;
    if (!path.empty()) {
        // Opened for writing too, as the file must be writable to count; it is only read.
        if (std::FILE* f = std::fopen(path.c_str(), "r+")) {
            char line[256];
            if (std::fgets(line, sizeof line, f)) {
                media = leading_integer(line);
                if (std::fgets(line, sizeof line, f)) bandwidth = leading_integer(line);
            }
            std::fclose(f);
        }
    }
    const uint8_t m = static_cast<uint8_t>(media & 0xFF);
    const uint32_t bw = static_cast<uint32_t>(bandwidth);
    // The last values are shared by all receivers of the process, so a value already announced by
    // one is not sent again by another until it changes.
    if (m < 1 || m > 7 || last_override[m].load() == bw) return;
    last_override[m].store(bw);
    qos_set_remote_bw_pdu_t pdu(m, bw);
    send_pdu(pdu, 1, m);
}

}  // namespace kpl
