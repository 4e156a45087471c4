/*
 * Rebuilds lost data packets from the parity packets sent with them. ProcessPacket routes by
 * payload type: protected data goes into an ordered list keyed by sequence number, parity into a
 * group keyed by the first number it covers. Once a group's data and parity packets together reach
 * k, the missing ones are decoded into `out`, the group is deleted and its base is noted as
 * completed. List and process share the received, group and completed containers, so either can
 * close a block. Sequence numbers wrap at 16 bits, hence the circular lookups and the periodic
 * sweep.
 */
#include "as/vantor/asproxy/media/fec_router.h"

#include <algorithm>
#include <cstring>

#include "as/vantor/asproxy/media/byte_order.h"
#include "as/vantor/asproxy/media/rtp_ext.h"
#include "as/vantor/asproxy/media/rtp_packet.h"

namespace Orrery {

namespace {

constexpr uint16_t kExpiryPeriod = 1000;
constexpr uint32_t kGroupExpiry = 990;
constexpr uint32_t kPacketExpiry = 1000;

// Measures the distance both ways round the 16-bit circle, so a wrap does not look like a great
// age: 65530 against 10 is 65520 one way but 16 the other, hence not far.
bool Far(uint16_t value, uint16_t reference, uint32_t threshold) {
    return static_cast<uint16_t>(value - reference) >= threshold && static_cast<uint16_t>(reference - value) >= threshold;
}

// The block-information element of a protected data packet, or null.
const uint8_t* BlockInfo(const uint8_t* p) {
    uint32_t size = 0;
    const uint8_t* block = rtp_get_extension_block(p, &size);
    if (!rtp_ext_check(block, size)) return nullptr;
    return rtp_ext_find_frame_info_for(block, rtp_get_payload_type(p));
}

// Greatest key not above `key`, else the greatest of all; end() when empty.
template <typename C>
auto FloorOrLast(C& c, uint16_t key) {
    // Falling back to the last key makes the search circular: with keys 10 and 65530, key 5 finds
    // 65530, the nearest one before it across the wrap.
    auto it = c.upper_bound(key);
    if (it != c.begin()) return std::prev(it);
    return c.empty() ? c.end() : std::prev(c.end());
}

// Least key not below `key`, else the least of all.
template <typename C>
auto CeilOrFirst(C& c, uint16_t key) {
    auto it = c.lower_bound(key);
    return it != c.end() ? it : c.begin();
}

}  // namespace

namespace {

// Applies `f(first, last)` to the one or two key ranges that hold the
// sequence numbers base .. base + count - 1 (mod 2^16).
template <typename C, typename F>
void ForRange(C& c, uint16_t base, uint32_t count, F&& f) {
    if (count == 0) return;
    // Kept in 32 bits so that a wrap shows: base 65534 with count 4 gives 65538, which becomes the
    // ranges 65534..65535 and 0..1.
    const uint32_t end = uint32_t{base} + std::min<uint32_t>(count, 65536);
    if (end <= 65536) {
        // An end of exactly 65536 would be cast to 0 and yield begin(), an upper bound before the
        // lower one, so end() is used instead.
        f(c.lower_bound(base), end == 65536 ? c.end() : c.lower_bound(static_cast<uint16_t>(end)));
    } else {
        f(c.lower_bound(base), c.end());
        f(c.begin(), c.lower_bound(static_cast<uint16_t>(end - 65536)));
    }
}

}  // namespace

uint32_t DataRtpPacketListBase::CountInRange(uint16_t base, uint32_t count) const {
    uint32_t n = 0;
    ForRange(stored, base, count, [&](auto first, auto last) { n += static_cast<uint32_t>(std::distance(first, last)); });
    return n;
}

// Leaves the received set alone, so a late copy of a removed packet is still recognised as a
// duplicate.
void DataRtpPacketListBase::RemoveRange(uint16_t base, uint32_t count) {
    ForRange(stored, base, count, [&](auto first, auto last) { stored.erase(first, last); });
    ForRange(starts, base, count, [&](auto first, auto last) { starts.erase(first, last); });
    ForRange(ends, base, count, [&](auto first, auto last) { ends.erase(first, last); });
}

int DataRtpPacketListBase::AddPacket(FecHolder holder) {
    if (!holder || holder->GetData() == nullptr) return 1;
    const uint8_t* p = holder->GetData();
    const uint16_t sequence = rtp_get_sequence(p);
    received_->insert(sequence);
    stored[sequence] = std::move(holder);  // a packet stored before under the number is released
    const uint8_t* info = BlockInfo(p);
    if (info == nullptr) return 1;
    const uint8_t pt = rtp_get_payload_type(p);
    if ((pt != 98 && pt != 99) || !rtp_ext_get_protected(info)) {
        stored.erase(sequence);
        received_->erase(sequence);
        return 0;
    }
    if (rtp_ext_get_fec_first(info)) starts.insert(sequence);
    if (rtp_ext_get_fec_last(info)) ends.insert(sequence);
    // A block can close from the data packets alone, without parity, but only when both a first
    // and a last marker are known.
    if (starts.empty() || ends.empty()) return 0;
    const uint16_t o = *FloorOrLast(starts, sequence);
    const uint16_t t = *CeilOrFirst(ends, sequence);
    const uint16_t span = static_cast<uint16_t>(t - o);
    if (o != t && static_cast<uint16_t>(sequence - o) > span) return 0;  // not inside o..t
    // Counts o to t - 1 only, because t has a last marker and so was stored itself. For o = 10 and
    // t = 13 the span is 3, and packets 10, 11 and 12 must be there.
    if (CountInRange(o, span) != span) return 0;
    // The block arrived complete.
    starts.erase(o);
    ends.erase(t);
    RemoveRange(o, uint32_t{span} + 1);
    // Parity that arrived for this block is no longer needed. Noting the base as completed makes
    // ProcessFecPacket ignore parity that comes later, instead of opening a new group.
    groups_->erase(o);
    completed_->insert(o);
    return 0;
}

// Data often arrives before the first parity packet, so the packets already stored in the group's
// range are counted here. Base and k must be set before the call.
void FecRtpPacketGroupBase::Attach(DataRtpPacketListBase* list) {
    list_ = list;
    if (list_ != nullptr && !list_->stored.empty())
        data_received = static_cast<uint8_t>(data_received + list_->CountInRange(base, k));
}

// Deleting a group also drops its data packets and markers from the list, so the list must outlive
// its groups.
ClientFecRtpPacketGroup::~ClientFecRtpPacketGroup() {
    parity.clear();
    if (list_ != nullptr && !list_->stored.empty()) list_->RemoveRange(base, k);
}

PacketFecProcessBase::PacketFecProcessBase()
    : list_(std::make_unique<ClientDataRtpPacketList>(&received_, &groups_, &completed_)) {}

PacketFecProcessBase::~PacketFecProcessBase() {
    // The groups forget their ranges while the list still exists.
    groups_.clear();
    list_.reset();
}

// An RTP payload type has seven bits; a value with the top bit set is refused and the previous
// setting stays.
bool PacketFecProcessBase::SetPayloadType(uint8_t payload_type) {
    if ((payload_type & 0x80) != 0) return false;
    payload_type_ = payload_type;
    return true;
}

int PacketFecProcessBase::ProcessPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool,
                                        std::vector<CSimpleBuffer*>* out) {
    if (packet == nullptr || pool == nullptr || out == nullptr) return refused;
    const uint8_t* p = packet->Data();
    const uint32_t length = packet->GetLength();
    // The length test comes first because the later ones read the packet. Twelve bytes is the
    // fixed RTP header, and a first byte of 0x80 to 0xBF means RTP version 2.
    if (length <= 11 || p[0] < 0x80 || p[0] > 0xBF || !rtp_packet_check(p, length)) return refused;
    const uint8_t pt = rtp_get_payload_type(p);
    if (pt == payload_type_) return ProcessFecPacket(packet, pool, out);
    if (pt == 98 || pt == 99) return ProcessDataPacket(packet, pool, out);
    return refused;
}

int PacketFecProcessBase::ProcessFecPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool,
                                           std::vector<CSimpleBuffer*>* out) {
    const uint8_t* p = packet->Data();
    const uint32_t length = packet->GetLength();
    const uint32_t header = rtp_get_header_size(p);
    const uint32_t padding = rtp_get_padding_flag(p) ? p[length - 1] : 0;
    if (length < 17 || uint64_t{header} + padding + 7 > length) return refused;
    const uint8_t* fec = p + header;
    // Seven bytes precede the parity payload: index (1), base (2), k (1), r (1) and the parity of
    // the packet lengths (2). A 1212-byte packet with a 12-byte header and no padding leaves 1193.
    const uint32_t parity_length = length - padding - header - 7;
    const uint8_t index = fec[0];
    const uint16_t base = asproxy_wire::be16(fec + 1);
    const uint8_t k = fec[3];
    const uint8_t r = fec[4];
    // The limit on k matches the 64-entry arrays in Recover.
    if (k > 64 || r > 128 || parity_length > kFecMaxPacket) return refused;
    // Runs before the group lookup, since the sweep may delete groups and would invalidate an
    // iterator already held.
    CheckExpired(base);
    if (completed_.count(base) != 0) return handled;
    auto it = groups_.find(base);
    if (it == groups_.end()) {
        std::unique_ptr<FecRtpPacketGroupBase> group = NewPacketGroup();
        if (!group) return refused;
        group->base = base;
        group->k = k;
        group->r = r;
        group->ssrc = rtp_get_ssrc(p);
        group->Attach(list_.get());
        it = groups_.emplace(base, std::move(group)).first;
    }
    FecRtpPacketGroupBase& group = *it->second;
    if (group.parity.count(index) != 0) return refused;
    group.parity.emplace(index, std::make_unique<SimpleBufferManage>(packet));
    ++group.parity_received;
    // Any mix will do: with k = 10, eight data and two parity packets are enough. FinishGroup
    // deletes the group, so `group` must not be used afterwards.
    if (uint32_t{group.data_received} + group.parity_received >= group.k) FinishGroup(base, pool, out);
    return handled;
}

int PacketFecProcessBase::ProcessDataPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool,
                                            std::vector<CSimpleBuffer*>* out) {
    const uint8_t* p = packet->Data();
    const uint8_t* info = BlockInfo(p);
    if (info == nullptr) return refused;
    if (!rtp_ext_get_protected(info)) return handled;
    if (packet->GetLength() > kFecMaxPacket) return refused;  // could never be rebuilt into a 1500-byte buffer
    const uint16_t sequence = rtp_get_sequence(p);
    // A repeated packet must not raise data_received, or the group would finish with too few
    // distinct packets.
    if (received_.count(sequence) != 0) return handled;
    CheckExpired(sequence);
    auto* list = dynamic_cast<ClientDataRtpPacketList*>(list_.get());
    if (list == nullptr) return handled;  // not stored
    list->AddPacket(std::make_unique<SimpleBufferManage>(packet));
    // Looked up only after AddPacket, which may have completed the block and erased its group.
    auto it = FloorOrLast(groups_, sequence);
    if (it == groups_.end()) return handled;
    FecRtpPacketGroupBase& group = *it->second;
    // The wrapping difference tests membership: with base 65530 and k = 10, sequence 2 is at
    // offset 8 and belongs to the group.
    if (static_cast<uint16_t>(sequence - group.base) < group.k) {
        ++group.data_received;
        if (uint32_t{group.data_received} + group.parity_received >= group.k) FinishGroup(group.base, pool, out);
    }
    return handled;
}

// Recover must run before DeleteGroup, which drops the data packets it reads. The base is marked
// completed even when recovery fails, so a group gets one attempt. `base` is passed by value
// because the group holding it is destroyed here.
void PacketFecProcessBase::FinishGroup(uint16_t base, CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out) {
    auto it = groups_.find(base);
    if (it == groups_.end()) return;
    Recover(*it->second, pool, out);
    DeleteGroup(base);
    completed_.insert(base);
}

void PacketFecProcessBase::DeleteGroup(uint16_t base) {
    groups_.erase(base);  // the group's destruction forgets its parity and data packets
}

void PacketFecProcessBase::Recover(FecRtpPacketGroupBase& g, CSimpleBufferPoolBase* pool,
                                   std::vector<CSimpleBuffer*>* out) {
    const uint32_t k = g.k;
    if (g.data_received >= k) {
        g.to_recover = 0;
        return;
    }
    // Each row names a packet's place in the code: data packet i is row i, parity packet j is row
    // k + j. With k = 4, data 0, 1 and 3 present and parity 0, the rows are 0, 1, 3, 4 and the
    // missing one is 2.
    uint32_t rows[64], lengths[64], missing[64], length_rows[64];
    const uint8_t* inputs[64];
    const uint8_t* length_inputs[64];
    uint8_t length_bytes[64][2];
    uint32_t count = 0, missing_count = 0;
    for (uint32_t i = 0; i < k; ++i) {
        const auto found = list_->stored.find(static_cast<uint16_t>(g.base + i));
        if (found == list_->stored.end()) {
            missing[missing_count++] = i;
            continue;
        }
        const uint32_t n = found->second->GetLength();
        if (n > kFecMaxPacket) return;
        rows[count] = i;
        inputs[count] = found->second->GetData();
        lengths[count] = n;
        // Packet lengths are coded like the payload, as two-byte values, so the true length of a
        // rebuilt packet can be recovered too.
        asproxy_wire::put16(length_bytes[count], static_cast<uint16_t>(n));
        length_inputs[count] = length_bytes[count];
        ++count;
    }
    // The running count must agree with what the list really holds; otherwise nothing is decoded.
    if (count != g.data_received) return;
    g.to_recover = static_cast<uint8_t>(k - count);
    for (const auto& [index, holder] : g.parity) {
        if (count == k) break;
        const uint8_t* p = holder->GetData();
        const uint32_t length = holder->GetLength();
        const uint32_t header = rtp_get_header_size(p);
        const uint32_t padding = rtp_get_padding_flag(p) ? p[length - 1] : 0;
        rows[count] = k + index;
        length_inputs[count] = p + header + 5;
        inputs[count] = p + header + 7;
        lengths[count] = length - padding - header - 7;
        ++count;
    }
    if (count != k) return;
    uint8_t* outputs[64];
    uint8_t rebuilt_lengths[64][2];
    uint8_t* length_outputs[64];
    for (uint32_t i = 0; i < g.to_recover; ++i) {
        CSimpleBuffer* b = pool->GetBuffer(kFecMaxPacket);
        if (b == nullptr) return;
        out->push_back(b);
        outputs[i] = b->Data();
        length_outputs[i] = rebuilt_lengths[i];
    }
    // The length decode gets its own copy, so it starts from this row order whatever the payload
    // decode does to `rows`.
    std::copy(rows, rows + k, length_rows);
    if (rs::GetRsCode(&g.workspace, k + g.r, k) != 0) return;
    if (rs::DecodePayloads(&g.workspace, rows, inputs, lengths, outputs, missing, g.to_recover) != 0) return;
    if (rs::DecodeLengths(&g.workspace, length_rows, length_inputs, length_outputs, missing, g.to_recover) != 0) return;
    // `out` may already hold buffers from before this call; the rebuilt ones are its last
    // to_recover entries.
    const size_t first = out->size() - g.to_recover;
    // Every rebuilt length is checked before one is applied; a single impossible value discards
    // the result.
    for (uint32_t i = 0; i < g.to_recover; ++i) {
        if (asproxy_wire::be16(rebuilt_lengths[i]) > kFecMaxPacket) {
            ReleaseSimpleBuffers(out);
            return;
        }
    }
    for (uint32_t i = 0; i < g.to_recover; ++i) (*out)[first + i]->SetLength(asproxy_wire::be16(rebuilt_lengths[i]));
}

void PacketFecProcessBase::CheckExpired(uint16_t reference) {
    // Data and parity packets share this counter, and a sweep runs only when it has reached 1000.
    // Sweeping matters because numbers are reused after a wrap: a stale entry would make a new
    // packet look like a duplicate or a finished block.
    if (expiry_counter_ != kExpiryPeriod) {
        ++expiry_counter_;
        return;
    }
    expiry_counter_ = 0;
    for (auto it = groups_.begin(); it != groups_.end();) {
        const uint16_t base = it->first;
        // Advanced first, because DeleteGroup erases the entry the iterator would otherwise still
        // point to.
        ++it;
        if (Far(base, reference, kGroupExpiry)) DeleteGroup(base);
    }
    auto sweep = [&](std::set<uint16_t>& set) {
        for (auto it = set.begin(); it != set.end();) it = Far(*it, reference, kPacketExpiry) ? set.erase(it) : std::next(it);
    };
    sweep(completed_);
    sweep(received_);
    sweep(list_->starts);
    sweep(list_->ends);
    // With reference 5000, a packet numbered 4100 stays (distance 900) and one numbered 3900 goes
    // (1100).
    for (auto it = list_->stored.begin(); it != list_->stored.end();)
        it = Far(it->first, reference, kPacketExpiry) ? list_->stored.erase(it) : std::next(it);
}

// Supplies the group type whose destructor clears its range from the list, which FinishGroup and
// the sweep rely on.
std::unique_ptr<FecRtpPacketGroupBase> ClientRtpPacketProcess::NewPacketGroup() {
    return std::make_unique<ClientFecRtpPacketGroup>();
}

}  // namespace Orrery
