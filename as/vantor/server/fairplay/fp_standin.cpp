#include "as/vantor/server/fairplay/fp_standin.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "as/vantor/server/crypto/aes.h"
#include "as/vantor/server/crypto/digest.h"

struct fp_context {
    bool step1_done = false;
    bool step2_done = false;
    uint8_t step2_request[164] = {};
    // NAL length size of the stream's decoder configuration (1, 2 or 4).
    unsigned length_size = 4;
};

namespace {

constexpr uint8_t magic[4] = {'F', 'P', 'L', 'Y'};
constexpr size_t step1_request_size = 16, step1_reply_size = 142;
constexpr size_t step2_request_size = 164, step2_reply_size = 32;
constexpr size_t wrapped_key_size = 72, plain_key_size = 16;
constexpr size_t header_size = 128;
constexpr uint8_t start_code[4] = {0, 0, 0, 1};

bool has_magic(const uint8_t* p, size_t length) { return length >= 4 && std::memcmp(p, magic, 4) == 0; }

fp_context* fp_context_init() { return new (std::nothrow) fp_context; }

void fp_context_free(fp_context* context) { delete context; }

bool step1(fp_context* c, const uint8_t* request, uint8_t* reply) {
    if (!has_magic(request, step1_request_size) || request[4] != 0x03) return false;
    static constexpr uint8_t head[10] = {'F', 'P', 'L', 'Y', 3, 1, 2, 0, 0x00, 0x82};
    std::memcpy(reply, head, sizeof head);
    // 132 bytes of H(label || request || counter) blocks.
    uint8_t* out = reply + sizeof head;
    size_t left = step1_reply_size - sizeof head;
    for (uint8_t counter = 0; left > 0; ++counter) {
        uint8_t block[32];
        if (!digest(digest_algo::sha256, block,
                    {byte_view("fp-standin/1"), byte_view(request, step1_request_size), byte_view(&counter, 1)}))
            return false;
        const size_t n = left < sizeof block ? left : sizeof block;
        std::memcpy(out, block, n);
        out += n;
        left -= n;
    }
    c->step1_done = true;
    return true;
}

bool step2(fp_context* c, const uint8_t* request, uint8_t* reply) {
    if (!c->step1_done || !has_magic(request, step2_request_size)) return false;
    static constexpr uint8_t head[12] = {'F', 'P', 'L', 'Y', 3, 1, 4, 0, 0, 0, 0, 0x14};
    std::memcpy(reply, head, sizeof head);
    std::memcpy(reply + sizeof head, request + step2_request_size - 20, 20);
    std::memcpy(c->step2_request, request, step2_request_size);
    c->step2_done = true;
    return true;
}

bool fp_setup_step(fp_context* c, const uint8_t* request, size_t length, uint8_t* reply, size_t* reply_len) {
    if (!c || !request || !reply || !reply_len) return false;
    if (length == step1_request_size && *reply_len >= step1_reply_size) {
        if (!step1(c, request, reply)) return false;
        *reply_len = step1_reply_size;
        return true;
    }
    if (length == step2_request_size && *reply_len >= step2_reply_size) {
        if (!step2(c, request, reply)) return false;
        *reply_len = step2_reply_size;
        return true;
    }
    return false;
}

bool unwrap_key(fp_context* c, const uint8_t* wrapped, size_t length, uint8_t** key, size_t* key_length) {
    if (!c || !wrapped || !key || !key_length || !c->step2_done) return false;
    if (length != wrapped_key_size || !has_magic(wrapped, length) || wrapped[4] != 0x01) return false;
    uint8_t mask[32];
    if (!digest(digest_algo::sha256, mask,
                {byte_view("fp-standin/key"), byte_view(c->step2_request, step2_request_size)}))
        return false;
    auto* plain = static_cast<uint8_t*>(std::malloc(plain_key_size));
    if (!plain) return false;
    for (size_t i = 0; i < plain_key_size; ++i) plain[i] = wrapped[8 + i] ^ mask[i];
    *key = plain;
    *key_length = plain_key_size;
    return true;
}

// Appends one NAL unit as Annex B; false when it does not fit.
bool put_unit(const uint8_t* unit, size_t size, uint8_t* out, size_t capacity, size_t& written) {
    if (capacity - written < sizeof start_code || capacity - written - sizeof start_code < size) return false;
    std::memcpy(out + written, start_code, sizeof start_code);
    std::memcpy(out + written + sizeof start_code, unit, size);
    written += sizeof start_code + size;
    return true;
}

// avcC decoder configuration record: each SPS and PPS as Annex B.
int codec_config(fp_context* c, const uint8_t* p, size_t size, uint8_t* out, size_t capacity, size_t& written) {
    if (size < 6 || p[0] != 1) return -1;
    const unsigned length_size = (p[4] & 0x03) + 1u;
    if (length_size == 3) return -1;
    size_t pos = 5;
    for (int list = 0; list < 2; ++list) {
        if (pos >= size) return -1;
        const unsigned count = list == 0 ? (p[pos] & 0x1F) : p[pos];
        ++pos;
        for (unsigned i = 0; i < count; ++i) {
            if (size - pos < 2) return -1;
            const size_t n = (size_t(p[pos]) << 8) | p[pos + 1];
            pos += 2;
            if (size - pos < n) return -1;
            if (!put_unit(p + pos, n, out, capacity, written)) return -1;
            pos += n;
        }
    }
    c->length_size = length_size;
    return 0;
}

// Length-prefixed NAL units of one access unit as Annex B.
int access_unit(const fp_context* c, const uint8_t* p, size_t size, uint8_t* out, size_t capacity, size_t& written) {
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < c->length_size) return -1;
        size_t n = 0;
        for (unsigned i = 0; i < c->length_size; ++i) n = (n << 8) | p[pos + i];
        pos += c->length_size;
        if (size - pos < n) return -1;
        if (!put_unit(p + pos, n, out, capacity, written)) return -1;
        pos += n;
    }
    return 0;
}

void count_up(uint8_t counter[16]) {
    for (int k = 15; k >= 0; --k)
        if (++counter[k] != 0) break;
}

void add_blocks(uint32_t* made, size_t n) { *made = n > size_t(UINT32_MAX - *made) ? UINT32_MAX : uint32_t(*made + n); }

// AES-128 counter mode over the receiver's stream state: counter_state[0..15]
// is the counter of the next key-stream block (the IV, counted up big-endian
// over all 128 bits), counter_state[16..31] the current key-stream block;
// offset_a is how many of its bytes are used, offset_b how many blocks were
// made (0: none yet, the counter starts at the IV; it stops counting at its
// largest value). Whole blocks are made many at a time.
bool counter_mode(const aes_schedule* schedule, uint8_t* state, const uint8_t* iv, uint32_t* offset_a,
                  uint32_t* offset_b, uint8_t* data, size_t length) {
    if (!schedule || !state || !iv || !offset_a || !offset_b || *offset_a > 16) return false;
    if (*offset_b == 0) {
        std::memcpy(state, iv, 16);
        *offset_a = 16;
    }
    uint8_t* counter = state;
    uint8_t* stream = state + 16;
    size_t i = 0;
    // The rest of the current key-stream block.
    while (i < length && *offset_a < 16) data[i++] ^= stream[(*offset_a)++];
    // Whole blocks.
    constexpr size_t batch = 64;
    uint8_t blocks[batch * 16];
    while (length - i >= 16) {
        const size_t n = std::min(batch, (length - i) / 16);
        for (size_t b = 0; b < n; ++b) {
            std::memcpy(blocks + 16 * b, counter, 16);
            count_up(counter);
        }
        if (!schedule->encrypt_blocks(blocks, blocks, n)) return false;
        for (size_t k = 0; k < 16 * n; ++k) data[i + k] ^= blocks[k];
        std::memcpy(stream, blocks + 16 * (n - 1), 16);
        *offset_a = 16;
        add_blocks(offset_b, n);
        i += 16 * n;
    }
    // The tail: one more block, partly used.
    if (i < length) {
        if (!schedule->encrypt_block(counter, stream)) return false;
        count_up(counter);
        *offset_a = 0;
        add_blocks(offset_b, 1);
        while (i < length) data[i++] ^= stream[(*offset_a)++];
    }
    return true;
}

int fp_decrypt_mirror_payload(fp_context* c, const aes_schedule* schedule, uint8_t* counter_state, const uint8_t* iv,
                              uint32_t* offset_a, uint32_t* offset_b, uint8_t* packet, size_t payload_size,
                              uint8_t* out, size_t* out_capacity_io, bool* frame_ready_out) {
    if (!c || !packet || !out_capacity_io || !frame_ready_out) return -1;
    const size_t capacity = *out_capacity_io;
    size_t written = 0;
    *out_capacity_io = 0;
    *frame_ready_out = false;
    if (capacity && !out) return -1;
    uint8_t* payload = packet + header_size;
    const uint16_t type = uint16_t(packet[4] | (packet[5] << 8));
    int result = 0;
    if (type == fp_mirror_codec_config) {
        result = codec_config(c, payload, payload_size, out, capacity, written);
    } else if (type == fp_mirror_video) {
        if (!counter_mode(schedule, counter_state, iv, offset_a, offset_b, payload, payload_size)) return -1;
        result = access_unit(c, payload, payload_size, out, capacity, written);
        if (result == 0) *frame_ready_out = true;
    }
    if (result != 0) return result;
    *out_capacity_io = written;
    return 0;
}

constexpr fp_component standin = {fp_context_init, fp_context_free, fp_setup_step, unwrap_key,
                                  fp_decrypt_mirror_payload};

}  // namespace

const fp_component& fp_standin_component() { return standin; }

const fp_component& fp_default_component() { return standin; }
