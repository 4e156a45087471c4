/*
 * Turns the QoS messages into bytes and back. A typical encoder writes a header, then its own
 * fixed fields, then a parameter table, and its decoder reads the same things in the same order,
 * so a change to one side must be made to the other. Trouble with the bytes shows in the cursor's
 * status, while a value outside its range is refused with qos_out_of_range. A refusal can leave a
 * half-written message or a half-filled object, so the caller should use neither unless the result
 * is 0.
 */
#include "tp/h/qos_pdu.h"

#include <algorithm>

#include "common/platform/util/h/msg_db.h"
#include "tp/h/byte_cursor.h"

namespace kpl {

// ---------------------------------------------------------------- data header

uint32_t qos_data_header_t::write(byte_writer_t& w) const {
    // Nine bytes go out, 1 + 1 + 2 + 4 + 1, with no length or padding around them, so read must
    // keep exactly this order and these widths.
    w.write_u8(byte0).write_u8(rtt_code).write_u16(seq).write_u32(time_stamp).write_u8(flags);
    return w.status;
}

uint32_t qos_data_header_t::read(byte_reader_t& r) {
    r.read_u8(byte0).read_u8(rtt_code).read_u16(seq).read_u32(time_stamp).read_u8(flags);
    return r.status;
}

// ---------------------------------------------------------------- 54, 57, 58 and 55, 56

uint32_t qos_media_value_pdu_t::encode(byte_writer_t& w, bool body_only) {
    // The check comes before the header, so a refused message has put nothing into the writer.
    if (media > qos_max_media) return qos_out_of_range;
    encode_header(w, body_only);
    w.write_u8(media).write_u32(value);
    return encode_table(w);
}

uint32_t qos_media_value_pdu_t::decode(byte_reader_t& r, bool body_only) {
    if (decode_header(r, body_only) != 0) return r.status;
    r.read_u8(media);
    // The range is judged only after a successful read. If the read failed, media need not come
    // from the message, and the reader's own status is what the caller should get.
    if (r.status == 0 && media > qos_max_media) return qos_out_of_range;
    r.read_u32(value);
    return decode_table(r);
}

uint32_t qos_media_byte_pdu_t::encode(byte_writer_t& w, bool body_only) {
    if (media > qos_max_media) return qos_out_of_range;
    encode_header(w, body_only);
    w.write_u8(media).write_u8(value);
    return encode_table(w);
}

uint32_t qos_media_byte_pdu_t::decode(byte_reader_t& r, bool body_only) {
    if (decode_header(r, body_only) != 0) return r.status;
    r.read_u8(media);
    if (r.status == 0 && media > qos_max_media) return qos_out_of_range;
    r.read_u8(value);
    return decode_table(r);
}

// ---------------------------------------------------------------- 50

uint32_t qos_probe_end_pdu_t::encode(byte_writer_t& w, bool body_only) {
    // Accepts 0 to 7, the same range that decode takes, so this side cannot produce a message that
    // its own reader refuses.
    if (probe_stream > 7) return qos_out_of_range;
    encode_header(w, body_only);
    w.write_u8(probe_stream).write_u16(info1).write_u16(info2);
    return encode_table(w);
}

uint32_t qos_probe_end_pdu_t::decode(byte_reader_t& r, bool body_only) {
    if (decode_header(r, body_only) != 0) return r.status;
    r.read_u8(probe_stream);
    // The receiver uses probe_stream as an index into its probe reports without another test, so
    // this check is what bounds that index.
    if (r.status == 0 && probe_stream > 7) return qos_out_of_range;
    r.read_u16(info1).read_u16(info2);
    return decode_table(r);
}

// ---------------------------------------------------------------- 51

qos_probe_dummy_data_pdu_t::~qos_probe_dummy_data_pdu_t() { msg_db_t::release(dummy_); }

// Takes over the chain. The one held before is released here, and the new one is released by the
// destructor unless encode has handed it to a message first.
void qos_probe_dummy_data_pdu_t::set_dummy(msg_db_t* chain) {
    msg_db_t::release(dummy_);
    dummy_ = chain;
}

uint32_t qos_probe_dummy_data_pdu_t::encode(byte_writer_t& w, bool body_only) {
    if (dummy_length > max_dummy) return qos_out_of_range;
    encode_header(w, body_only);
    data_header.write(w);
    // The length field is written as it was set and is not measured from the chain, so whoever
    // calls set_dummy has to set dummy_length too.
    w.write_u32(dummy_length);
    encode_table(w);
    // The filler goes behind the parameter table, and only when all before it was written. If the
    // append fails, dummy_ stays set, so the destructor still releases it, and the status 2 is
    // stored in the writer as well as returned.
    if (w.status == 0 && dummy_) {
        if (msg_db_t::append(w.chain, dummy_) != 0) return w.status = 2;
        dummy_ = nullptr;  // the message owns it now
    }
    return w.status;
}

uint32_t qos_probe_dummy_data_pdu_t::decode(byte_reader_t& r, bool body_only) {
    if (decode_header(r, body_only) != 0) return r.status;
    data_header.read(r);
    r.read_u32(dummy_length);
    // Only the length is taken from the message. The filler bytes stay in the reader's chain and
    // dummy_ is not touched; the receiver needs just the number, which it counts as the size of
    // the packet.
    if (r.status == 0 && dummy_length > max_dummy) return qos_out_of_range;
    return decode_table(r);
}

// ---------------------------------------------------------------- 52

uint32_t qos_monitor_pdu_t::encode(byte_writer_t& w, bool body_only) {
    encode_header(w, body_only);
    w.write_u8(monitor_kind).write_string(text);
    return encode_table(w);
}

uint32_t qos_monitor_pdu_t::decode(byte_reader_t& r, bool body_only) {
    if (decode_header(r, body_only) != 0) return r.status;
    r.read_u8(monitor_kind).read_string(text);
    return decode_table(r);
}

// ---------------------------------------------------------------- 53

uint32_t qos_network_info_pdu_t::encode(byte_writer_t& w, bool body_only) {
    encode_header(w, body_only);
    if (w.status != 0) return w.status;
    // This test runs after the header was written, so a refusal here, or at a bad entry below,
    // leaves a partial message that the caller must drop, as send_pdu of the receiver does.
    if (count > 7) return qos_out_of_range;
    w.write_u8(count);
    // An entry takes 10 bytes, 1 + 4 + 4 + 1. Two entries thus make 21 bytes together with the
    // count byte.
    for (uint32_t i = 0; i < count && w.status == 0; ++i) {
        const entry_t& e = entries[i];
        if (e.media > qos_max_media) return qos_out_of_range;
        w.write_u8(e.media).write_u32(e.net_value1).write_u32(e.net_value2).write_u8(e.level);
    }
    return encode_table(w);
}

uint32_t qos_network_info_pdu_t::decode(byte_reader_t& r, bool body_only) {
    if (decode_header(r, body_only) != 0) return r.status;
    r.read_u8(count);
    // Keeps the loop within 7 entries. If the count could not be read, the loop does not run at
    // all, because its condition tests the status first time round.
    if (r.status == 0 && count > 7) return qos_out_of_range;
    for (uint32_t i = 0; i < count && r.status == 0; ++i) {
        entry_t& e = entries[i];
        r.read_u8(e.media);
        if (r.status == 0 && e.media > qos_max_media) return qos_out_of_range;
        r.read_u32(e.net_value1).read_u32(e.net_value2).read_u8(e.level);
    }
    return decode_table(r);
}

// The bandwidth level is not part of the fixed entries but comes from the parameter table, under
// one key for each media from 1 to 3. Slot 0 of the keys is a filler that lets media serve as the
// index, and the range test keeps that null from being used. Other media give 255.
uint8_t qos_network_info_pdu_t::bandwidth_level(uint8_t media) const {
    static const char* const keys[] = {nullptr, "bw_level_audio", "bw_level_ds", "bw_level_video"};
    if (media < 1 || media > 3) return 255;
    return qos_u8_param(params(), keys[media]);
}

// ---------------------------------------------------------------- 0 and 1

uint32_t qos_recv_report_pdu_t::encoded_size(bool body_only) const {
    // Counts a fixed 1450 bytes for an item, plus its marker byte in a receive report, whatever
    // the size of its loss map. Two items give 1 + 2 * 1451 = 2903, though an item without a map
    // writes only 47 bytes and its marker.
    uint32_t body = 0;
    if (type_ == qos_type::recv_report)
        body = 1 + 1451u * count;
    else if (type_ == qos_type::probe_report)
        body = 1450;
    return header_size(body_only) + body + table_size();
}

uint32_t qos_recv_report_pdu_t::write_item(byte_writer_t& w, const item_t& item, bool with_marker) const {
    const qos_stream_report_t& s = item.report;
    if (with_marker) w.write_u8(item.marker);
    w.write_u8(item.sub_stream).write_u8(item.media).write_u8(s.probe);
    w.write_u32(s.duration).write_u32(s.bitrate).write_u32(s.expected).write_u32(s.lost);
    w.write_u32(s.delay_trend).write_u32(s.jitter).write_u32(s.last_time_stamp).write_u32(s.idle);
    w.write_u16(s.ok_ok).write_u16(s.ok_lost).write_u16(s.lost_ok).write_u16(s.lost_lost);
    w.write_u16(s.map_bits);
    // A map size the record cannot hold travels without map bytes, as the
    // reader takes it.
    const bool has_map = s.map_bytes > 0 && s.map_bytes < qos_stream_report_t::map_capacity;
    w.write_u16(s.map_bytes);
    if (has_map) w.write_raw(s.loss_map.data(), s.map_bytes);
    return w.status;
}

// Reads what write_item wrote. The strict form, used for receive reports, refuses a map that is
// too large; the other form, used for probe reports, accepts the item without its map.
uint32_t qos_recv_report_pdu_t::read_item(byte_reader_t& r, item_t& item, bool with_marker, bool strict) {
    qos_stream_report_t& s = item.report;
    if (with_marker) r.read_u8(item.marker);
    r.read_u8(item.sub_stream);
    if (r.status == 0 && item.sub_stream > 7) return qos_out_of_range;
    r.read_u8(item.media);
    if (r.status == 0 && item.media > qos_max_media) return qos_out_of_range;
    r.read_u8(s.probe);
    r.read_u32(s.duration).read_u32(s.bitrate).read_u32(s.expected).read_u32(s.lost);
    r.read_u32(s.delay_trend).read_u32(s.jitter).read_u32(s.last_time_stamp).read_u32(s.idle);
    r.read_u16(s.ok_ok).read_u16(s.ok_lost).read_u16(s.lost_ok).read_u16(s.lost_lost);
    r.read_u16(s.map_bits);
    if (strict && r.status == 0 && s.map_bits > qos_stream_report_t::max_map_bits) return qos_out_of_range;
    r.read_u16(s.map_bytes);
    if (r.status != 0) return r.status;
    // This must come before read_bytes, as loss_map has no room for so many bytes. In the lenient
    // case map_bytes keeps the large number, so a user of the record has to compare it with
    // map_capacity before touching the map.
    if (s.map_bytes >= qos_stream_report_t::map_capacity) {
        if (strict) return qos_out_of_range;
        return 0;
    }
    if (s.map_bytes > 0) r.read_bytes(s.loss_map.data(), s.map_bytes);
    return r.status;
}

uint32_t qos_recv_report_pdu_t::encode(byte_writer_t& w, bool body_only) {
    encode_header(w, body_only);
    if (type_ == qos_type::recv_report) {
        w.write_u8(count);
        const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(items.size()));
        for (uint32_t i = 0; i < n && w.status == 0; ++i) {
            const item_t& it = items[i];
            // These are the limits the strict reader applies, checked here so that the other side
            // does not refuse the whole report for one item. The count and the items before this
            // one are already written by then.
            if (it.report.map_bytes >= qos_stream_report_t::map_capacity ||
                it.report.map_bits > qos_stream_report_t::max_map_bits || it.sub_stream > 7 ||
                it.media > qos_max_media)
                return qos_out_of_range;
            write_item(w, it, true);
        }
    } else if (type_ == qos_type::probe_report) {
        // A probe report is a single item with neither a count nor a marker in front of it.
        write_item(w, items[0], false);
    }
    return encode_table(w);
}

uint32_t qos_recv_report_pdu_t::decode(byte_reader_t& r, bool body_only) {
    if (decode_header(r, body_only) != 0) return r.status;
    if (type_ == qos_type::recv_report) {
        r.read_u8(count);
        if (r.status == 0 && count > 7) return qos_out_of_range;
        for (uint32_t i = 0; i < count && r.status == 0; ++i) {
            const uint32_t rc = read_item(r, items[i], true, true);
            if (rc != 0) return rc;
        }
    } else if (type_ == qos_type::probe_report) {
        // The message carries no count, so it is set here for code that walks the items by count.
        count = 1;
        const uint32_t rc = read_item(r, items[0], false, false);
        if (rc != 0) return rc;
    }
    return decode_table(r);
}

// ---------------------------------------------------------------- NACK and group ACK

uint32_t nack_t::encoded_size(bool body_only) const {
    // Applies the same limit as encode, so the size is right even before encode has cut the list.
    // The 3 is the media byte and the 16-bit count; two sequence numbers give 3 + 4 = 7 bytes
    // besides header and table.
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(seqs.size()), max_count);
    return header_size(body_only) + 3 + 2 * n + table_size();
}

uint32_t nack_t::encode(byte_writer_t& w, bool body_only) {
    if (media > qos_max_media) return qos_out_of_range;
    // Cuts the caller's object itself, so numbers beyond max_count are gone from it after the
    // call.
    if (seqs.size() > max_count) seqs.resize(max_count);
    encode_header(w, body_only);
    w.write_u8(media).write_u16(static_cast<uint16_t>(seqs.size()));
    for (uint16_t s : seqs) {
        if (w.status != 0) break;
        w.write_u16(s);
    }
    return encode_table(w);
}

// Starts at the media byte and reads no header whatever the flag says, so the header must have
// been consumed before the call.
uint32_t nack_t::decode(byte_reader_t& r, bool /*body_only*/) {
    r.read_u8(media);
    if (r.status == 0 && media > qos_max_media) return qos_out_of_range;
    uint16_t n = 0;
    r.read_u16(n);
    if (r.status != 0) return r.status;
    // The count comes from the message, so it is limited before it sizes the vector and drives the
    // loop.
    n = std::min<uint16_t>(n, max_count);
    std::vector<uint16_t> got(n, 0);
    for (uint32_t i = 0; i < n && r.status == 0; ++i) r.read_u16(got[i]);
    seqs.swap(got);
    return decode_table(r);
}

void nack_t::set_ts(uint32_t value) {
    // The table is made on first use, so a NACK without a time stamp need not have one.
    if (!params_) params_ = std::make_shared<dyna_para_table_t>();
    para_value_t v;
    v.set_scalar(para_value_t::kind_u32, value);
    params_->set("ts:", v);
}

uint32_t nack_t::get_ts() const {
    // Without a table the answer is 0, which a caller cannot tell from a stored 0.
    if (!params_) return 0;
    return static_cast<uint32_t>(params_->lookup("ts:").get_scalar(para_value_t::kind_u32));
}

uint32_t group_ack_t::encoded_size(bool body_only) const {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(items.size()), max_count);
    return header_size(body_only) + 3 + group_item_t::encoded_size * n + table_size();
}

uint32_t group_ack_t::encode(byte_writer_t& w, bool body_only) {
    if (media > qos_max_media) return qos_out_of_range;
    // As in the NACK, the list is cut in the caller's object. Each item then writes 6 bytes, 2 for
    // the group and 4 for the ssrc.
    if (items.size() > max_count) items.resize(max_count);
    encode_header(w, body_only);
    w.write_u8(media).write_u16(static_cast<uint16_t>(items.size()));
    for (const group_item_t& it : items) {
        if (w.status != 0) break;
        w.write_u16(it.group).write_u32(it.ssrc);
    }
    return encode_table(w);
}

uint32_t group_ack_t::decode(byte_reader_t& r, bool /*body_only*/) {
    // The header is not read here either; the reader has to stand at the media byte.
    r.read_u8(media);
    if (r.status == 0 && media > qos_max_media) return qos_out_of_range;
    uint16_t n = 0;
    r.read_u16(n);
    if (r.status != 0) return r.status;
    n = std::min<uint16_t>(n, max_count);
    std::vector<group_item_t> got(n);
    for (uint32_t i = 0; i < n && r.status == 0; ++i) r.read_u16(got[i].group).read_u32(got[i].ssrc);
    items.swap(got);
    return decode_table(r);
}

}  // namespace kpl
