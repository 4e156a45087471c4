/*
 * Rebuilds an encoded access unit inside the caller's output buffer and NAL table. A splitter
 * finds the units of either input form and passes them one at a time to a callback, which filters
 * them, inserts side-information records where due, swaps in a rewritten SPS if asked and appends
 * the bytes. The callback stops the walk by returning false, with the reason kept in a shared
 * failure code. Output fill and entry count advance together after each append, so a failure
 * leaves the earlier units in place.
 */
#include "codec/avc/enc_wrapper/enc_repack.h"

#include <cstring>
#include <vector>

#include "codec/base/dec_bitstream.h"
#include "codec/base/enc_bitstream.h"
#include "codec/base/nal_unit.h"
#include "codec/base/sps.h"

namespace ns_codec {

using ns_util::rvcAccessUnit;
using ns_util::rvcResult;

namespace {

// One unit: where its start code begins, where its payload begins, its payload length.
struct Span {
    // Null for a table entry, whose own start code is not kept; otherwise it points into the input
    // buffer.
    const uint8_t* code;
    const uint8_t* payload;
    uint32_t length;
};

// The units of one access unit.
template <typename Fn>
void ForEachUnit(const rvcAccessUnit& unit, Fn&& fn) {
    if (unit.kind == 2) {
        if (unit.list.entries == nullptr) return;
        for (uint32_t i = 0; i < unit.list.count2; ++i) {
            const auto& e = unit.list.entries[i];
            if (e.data == nullptr || e.length == 0) continue;
            const uint8_t* p = e.data;
            uint32_t n = e.length;
            // Only one leading start code is removed. The length test guarantees that four bytes
            // can be read.
            if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
                p += 4;
                n -= 4;
            } else if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
                p += 3;
                n -= 3;
            }
            // Empty units are never passed on, so the callback may read the header byte unchecked.
            if (n > 0 && !fn(Span{nullptr, p, n})) return;
        }
        return;
    }
    const uint8_t* d = unit.single.data;
    const uint32_t size = unit.single.length;
    if (d == nullptr || size < 5) return;
    // Start codes: a run of at least two zeros, then 01.
    std::vector<std::pair<uint32_t, uint32_t>> starts;  // (code start, payload start)
    uint32_t i = 0;
    while (i + 2 < size) {
        if (d[i] == 0 && d[i + 1] == 0) {
            uint32_t j = i;
            while (j < size && d[j] == 0) ++j;
            // The whole run of zeros belongs to the start code: 00 00 01 68 CE 00 00 00 01 65
            // gives the pairs (0, 3) and (5, 9), so the first unit is two bytes long.
            if (j < size && d[j] == 1 && j - i >= 2) {
                starts.emplace_back(i, j + 1);
                i = j + 1;
                continue;
            }
            // A run not ended by 01 is payload and is skipped in one go.
            i = j;
            continue;
        }
        ++i;
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next start code's zeros begin; the last one runs to the end of the
        // buffer.
        uint32_t end = k + 1 < starts.size() ? starts[k + 1].first : size;
        const uint32_t begin = starts[k].second;
        while (end > begin && d[end - 1] == 0) --end;  // trailing zero bytes
        if (end > begin && !fn(Span{d + starts[k].first, d + begin, end - begin})) return;
    }
}

}  // namespace

// Works in four steps: strip the escape bytes, parse, write the parameters into a scratch buffer,
// escape again. The output is cleared first, so it is empty after any failure.
rvcResult rvcRewriteSps(const uint8_t* unit, uint32_t length, std::vector<uint8_t>* out) {
    out->clear();
    if (unit == nullptr || length < 2) return rcode::missing;
    // The payload without its emulation-prevention bytes.
    std::vector<uint8_t> rbsp;
    rbsp.reserve(length);
    int zeros = 0;
    // Starts behind the header byte, which is rebuilt separately below.
    for (uint32_t i = 1; i < length; ++i) {
        const uint8_t b = unit[i];
        // A 3 after two zeros is an escape byte: 00 00 03 01 becomes 00 00 01. The count restarts
        // there, so the next escape needs two new zeros.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    ns_avc::rvcCBsReader reader;
    if (rvcResult r = reader.Attach(rbsp.data(), static_cast<int32_t>(rbsp.size())); ns_util::rvcFailed(r)) return r;
    ns_avc::rvcCSpsParser parsed;
    if (rvcResult r = parsed.Process(&reader); ns_util::rvcFailed(r)) return r;
    ns_avc::rvcCSpsWriter sps;
    sps.CopyFrom(parsed);
    constexpr uint32_t kRoom = 4096;
    std::vector<uint8_t> written(kRoom);
    rvcResult wr = 0;
    ns_avc::rvcCBsWriter writer(written.data(), kRoom, &wr);
    if (ns_util::rvcFailed(wr)) return wr;
    ns_avc::rvcCNalHdrWriter header;
    // Keeps the two reference bits of the original header, so 0x67 gives 3 and 0x27 gives 1; the
    // type is fixed at 7.
    header.SetHeader((unit[0] >> 5) & 3, 7);
    if (rvcResult r = header.Process(&writer); ns_util::rvcFailed(r)) return r;
    if (rvcResult r = sps.Process(&writer); ns_util::rvcFailed(r)) return r;
    writer.EndNalUnit();
    // Checked only after the unit is closed, so the closing bits are covered as well.
    if (writer.Overflowed()) return rcode::sps_too_long;
    // Escaping adds at most one byte for every two, hence half the room again, plus four for the
    // start code.
    std::vector<uint8_t> packed(kRoom + kRoom / 2 + 4);
    uint32_t packed_len = 0;
    if (ns_util::rvcFailed(ns_base::PackSingleNal(packed.data(), static_cast<uint32_t>(packed.size()), written.data(),
                                                  &packed_len, static_cast<int32_t>(writer.BytesWritten()))) ||
        packed_len < 4)
        return rcode::sps_too_long;
    out->assign(packed.begin() + 4, packed.begin() + packed_len);  // without the start code
    return 0;
}

// Appends behind what the output already holds and never resets it.
rvcResult RepackNals(ns_util::rvcEncAccessUnit* out, const rvcAccessUnit* unit, int32_t pps_index, bool keep_all_pps,
                     rvcRepackResult* result, bool rewrite_sps, const rvcRepackSideInfo* side) {
    if (out == nullptr || unit == nullptr || out->data == nullptr) return rcode::missing;
    rvcRepackResult res;
    res.pps_index = pps_index;
    rvcResult failure = 0;
    int32_t pps_seen = 0;
    const bool table = unit->kind == 2;
    // Index into the full_after code pairs: 0 for a table input, 1 for a buffer.
    const int place = table ? 0 : 1;
    std::vector<uint8_t> sps_bytes;
    bool first_done = false, sps_done = false;
    // One record of the side-information writer at the end of the output,
    // with its NAL entry (none when the writer wrote nothing).
    const auto insert = [&](int32_t kind, const rvcResult* full) -> rvcResult {
        // Without this test the unsigned subtraction below would wrap and offer the writer far too
        // much room.
        if (out->filled > out->length) return rcode::too_long;
        int32_t written = 0;
        rvcResult r = side->writer->InsertSideInfoNal(kind, out->data + out->filled, &written,
                                                      static_cast<int32_t>(out->length - out->filled));
        if (ns_util::rvcFailed(r)) return r;
        if (written <= 4) return 0;
        // The bytes are already written here, but filled has not moved, so they do not count as
        // output.
        if (out->nal_count >= out->nal_capacity) return full[place];
        ns_util::rvcNalEntry& e = out->nals[out->nal_count++];
        // Skips the four start code bytes, as entries point at the header byte.
        e.data = out->data + out->filled + 4;
        e.length = e.length2 = static_cast<uint32_t>(written - 4);
        e.side = reinterpret_cast<ns_util::rvcDecodeSideInput*>(out->side);
        e.side_size = out->side != nullptr ? 36 : 0;
        out->filled += static_cast<uint32_t>(written);
        return 0;
    };
    ForEachUnit(*unit, [&](const Span& s) {
        const int type = s.payload[0] & 0x1F;
        // Comes before the record insertion, so a dropped unit does not trigger the records due
        // before the first kept one.
        if (type == 6 || type == 9 || type == 14) return true;
        // Counts by order of appearance, not by the id inside the unit: with index 1 and three PPS
        // units the first and third are dropped.
        if (type == 8 && !keep_all_pps && pps_seen++ != pps_index) return true;
        if (side != nullptr && side->writer != nullptr) {
            if (!first_done) {
                first_done = true;
                if (!table) side->writer->pictureType = side->picture_type;
                if (side->bits_info) failure = insert(1, rcode::full_after_bits_info);
                if (failure == 0 && side->regions) failure = insert(2, rcode::full_after_regions);
            }
            // Runs before the SPS is copied, so the record lands in front of it. Later SPS units
            // get none.
            if (failure == 0 && type == 7 && !sps_done) {
                sps_done = true;
                if (table) side->writer->pictureType = side->picture_type;
                if (side->video_assist) failure = insert(0, rcode::full_after_assist);
            }
            if (failure != 0) return false;
        }
        // A rewritten SPS takes the place of the unit's own.
        Span unit_span = s;
        if (type == 7 && rewrite_sps) {
            if (rvcResult r = rvcRewriteSps(s.payload, s.length, &sps_bytes); ns_util::rvcFailed(r)) {
                failure = r;
                return false;
            }
            // The bytes live in a vector outside the callback, so the span stays valid until they
            // are copied below.
            unit_span.payload = sps_bytes.data();
            unit_span.length = static_cast<uint32_t>(sps_bytes.size());
        }
        // A buffer's start code as found (a 3-byte one gains a zero in front);
        // a table entry's is replaced by 00 00 00 01.
        uint32_t code_len = 4;
        if (!table && s.code != nullptr) {
            // The length includes the 01 byte: 00 00 01 counts 3 and is raised to 4, while 00 00
            // 00 00 01 stays 5.
            code_len = static_cast<uint32_t>(s.payload - s.code);
            if (code_len < 4) code_len = 4;
        }
        if (out->nal_count >= out->nal_capacity) {
            failure = type == 7 && rewrite_sps ? rcode::full_after_sps[place]
                      : table                  ? rcode::table_full_entry
                                               : rcode::table_full_buffer;
            return false;
        }
        // Summed in 64 bits, so a huge unit length cannot wrap round and pass the capacity test.
        if (uint64_t(out->filled) + code_len + unit_span.length > out->length) {
            failure = rcode::too_long;
            return false;
        }
        uint8_t* w = out->data + out->filled;
        std::memset(w, 0, code_len - 1);
        w[code_len - 1] = 1;
        std::memcpy(w + code_len, unit_span.payload, unit_span.length);
        ns_util::rvcNalEntry& e = out->nals[out->nal_count++];
        e.data = w + code_len;
        e.length = e.length2 = unit_span.length;
        e.side = reinterpret_cast<ns_util::rvcDecodeSideInput*>(out->side);
        e.side_size = out->side != nullptr ? 36 : 0;
        out->filled += code_len + unit_span.length;
        if (type == 5) res.picture_type = 2;
        if (type == 1 || type == 5) ++res.slices;
        return true;
    });
    // Filled in on failure too, with the counts of what was copied until then.
    if (result != nullptr) *result = res;
    return failure;
}

}  // namespace ns_codec
