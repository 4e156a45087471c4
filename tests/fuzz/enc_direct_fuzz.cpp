// libFuzzer target for the encoder's direct-bitstream re-pack: the bytes as
// one Annex-B buffer and as a NAL table (entry lengths from the bytes
// themselves) into a small output, keeping one of the first four PPS, with
// and without the side-information records in front: every write stays
// inside the output and the record's counts stay within its capacity. Built and run by
// scripts/fuzz; not part of ctest.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/avc/enc_wrapper/enc_repack.h"

namespace {

void Check(const ns_util::rvcEncAccessUnit& out) {
    if (out.filled > out.length || out.nal_count > out.nal_capacity) std::abort();
    for (uint32_t i = 0; i < out.nal_count; ++i) {
        const auto& e = out.nals[i];
        if (e.data < out.data + 4 || e.data + e.length > out.data + out.filled) std::abort();
    }
}

// One writer for every run: the bits information is due every other second.
ns_base::rvcCPacketUnitExtWriter* SideWriter() {
    static ns_base::rvcCPacketUnitExtWriter* writer = [] {
        ns_util::rvcResult r = 0;
        return ns_base::rvcCPacketUnitExtWriter::Create(nullptr, nullptr, &r);
    }();
    if (writer != nullptr) writer->clockMs += 1001;
    return writer;
}

void Repack(const ns_util::rvcAccessUnit& unit, uint32_t capacity, int32_t pps_index, bool side_records) {
    std::vector<uint8_t> buffer(capacity);
    std::vector<ns_util::rvcNalEntry> table(8);
    ns_util::rvcEncPictureInfo info;
    ns_util::rvcEncAccessUnit out;
    out.data = buffer.data();
    out.length = capacity;
    out.side = &info;
    out.nals = table.data();
    out.nal_capacity = uint32_t(table.size());
    ns_codec::rvcRepackResult result;
    ns_codec::rvcRepackSideInfo side;
    side.writer = side_records ? SideWriter() : nullptr;
    side.bits_info = 1;
    side.video_assist = 1;
    ns_codec::RepackNals(&out, &unit, pps_index, false, &result, false, side_records ? &side : nullptr);
    Check(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t capacity = 16 + data[0] * 4u;
    const int32_t pps_index = data[0] >> 6;  // the PPS the decoder would report in use
    ns_util::rvcAccessUnit buffer;
    buffer.kind = 0;
    buffer.single.data = data + 1;
    buffer.single.length = buffer.single.length2 = uint32_t(size - 1);
    Repack(buffer, capacity, pps_index, false);
    Repack(buffer, capacity, pps_index, true);
    // The same bytes as a table: each entry's length is its first byte.
    std::vector<ns_util::rvcNalEntry> entries;
    size_t i = 1;
    while (i < size && entries.size() < 64) {
        const size_t n = std::min<size_t>(data[i], size - i - 1);
        ns_util::rvcNalEntry e;
        e.data = data + i + 1;
        e.length = e.length2 = uint32_t(n);
        entries.push_back(e);
        i += 1 + n;
    }
    ns_util::rvcAccessUnit table;
    table.kind = 2;
    table.list.entries = entries.data();
    table.list.count = table.list.count2 = uint32_t(entries.size());
    Repack(table, capacity, pps_index, false);
    Repack(table, capacity, pps_index, true);
    return 0;
}
