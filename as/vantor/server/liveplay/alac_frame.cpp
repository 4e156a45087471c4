#include "as/vantor/server/liveplay/alac_frame.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ns_liveplay {
namespace {

// Most significant bit first, never past the end of the frame.
class bit_reader {
public:
    bit_reader(const uint8_t* data, size_t length) : data_(data), bits_(uint64_t(length) * 8) {}

    bool failed() const { return failed_; }

    // The next 32 bits; bits past the end read as 0.
    uint32_t peek32() const {
        uint32_t v = 0;
        const size_t byte = size_t(pos_ >> 3);
        const size_t length = size_t(bits_ >> 3);
        for (size_t i = 0; i < 5; ++i) {
            const uint64_t b = byte + i < length ? data_[byte + i] : 0;
            const int shift = 24 - int(i) * 8 + int(pos_ & 7);
            if (shift >= 0)
                v |= uint32_t(b << shift);
            else
                v |= uint32_t(b >> -shift);
        }
        return v;
    }

    void skip(uint32_t n) {
        if (pos_ + n > bits_) {
            failed_ = true;
            pos_ = bits_;
            return;
        }
        pos_ += n;
    }

    // n from 0 to 32.
    uint32_t read(uint32_t n) {
        if (n == 0) return 0;
        const uint32_t v = peek32() >> (32 - n);
        skip(n);
        return failed_ ? 0 : v;
    }

private:
    const uint8_t* data_;
    uint64_t bits_;
    uint64_t pos_ = 0;
    bool failed_ = false;
};

inline int32_t sign_extend(int32_t x, uint32_t bits) {
    const uint32_t shift = 32 - bits;
    return int32_t(uint32_t(x) << shift) >> shift;
}

// One adaptive Golomb value: a unary prefix (nine 1s escape to a raw value
// of `size` bits), then k - 1 or k further bits.
uint32_t read_value(bit_reader& in, uint32_t size, uint32_t k, uint32_t mask) {
    const uint32_t look = in.peek32();
    uint32_t ones = uint32_t(std::countl_one(look));
    if (ones >= 9) {
        in.skip(9);
        const uint32_t raw = in.read(size);
        return size >= 32 ? raw : raw & ((1u << size) - 1);
    }
    in.skip(ones + 1);
    uint32_t x = ones;
    if (k == 1) return x;
    const uint32_t m = ((1u << k) - 1) & mask;
    x *= m;
    const uint32_t e = in.peek32() >> (32 - k);
    if (e > 1) {
        in.skip(k);
        return x + e - 1;
    }
    in.skip(k - 1);
    return x;
}

struct channel_header {
    uint32_t type = 0, shift = 0, pb_factor = 0, order = 0;
    int32_t coefs[32] = {};
};

void read_channel_header(bit_reader& in, channel_header& h) {
    h.type = in.read(4);
    h.shift = in.read(4);
    h.pb_factor = in.read(3);
    h.order = in.read(5);
    for (uint32_t j = 0; j < h.order; ++j) h.coefs[j] = int16_t(in.read(16));
}

void decode_residuals(bit_reader& in, int32_t* out, uint32_t n, uint32_t size, const alac_params& p,
                      uint32_t mult) {
    uint32_t h = p.mb;
    uint32_t carry = 0;
    const uint32_t run_mask = (1u << p.kb) - 1;
    for (uint32_t i = 0; i < n && !in.failed(); ++i) {
        const uint32_t lg = 31u - uint32_t(std::countl_zero((h >> 9) + 3));
        const uint32_t k = std::min<uint32_t>(p.kb, lg);
        const uint32_t v = read_value(in, size, k, 0xFFFFFFFFu) + carry;
        carry = 0;
        out[i] = (v & 1) ? int32_t(-int64_t((uint64_t(v) + 1) >> 1)) : int32_t(v >> 1);
        if (v > 0xFFFF) {
            h = 0xFFFF;
            continue;
        }
        h = h + v * mult - ((h * mult) >> 9);
        if (h < 128 && i + 1 < n) {
            carry = 1;
            const uint32_t kr = uint32_t(std::countl_zero(h)) + ((h + 16) >> 6) - 24;
            const uint32_t zeros = read_value(in, 16, kr, run_mask);
            if (zeros > 0) {
                const uint32_t fill = std::min<uint32_t>(zeros, n - 1 - i);
                std::memset(out + i + 1, 0, size_t(fill) * sizeof(int32_t));
                i += fill;
            }
            if (zeros > 0xFFFF) carry = 0;
            h = 0;
        }
    }
}

void predict(const int32_t* e, int32_t* out, uint32_t n, int32_t* a, uint32_t order, uint32_t q, uint32_t size) {
    if (n == 0) return;
    out[0] = e[0];
    if (order == 0) {
        std::memcpy(out, e, size_t(n) * sizeof(int32_t));
        return;
    }
    if (order == 31) {
        for (uint32_t i = 1; i < n; ++i) out[i] = sign_extend(int32_t(uint32_t(out[i - 1]) + uint32_t(e[i])), size);
        return;
    }
    for (uint32_t i = 1; i <= order && i < n; ++i)
        out[i] = sign_extend(int32_t(uint32_t(out[i - 1]) + uint32_t(e[i])), size);
    const int64_t round = q > 0 ? int64_t(1) << (q - 1) : 0;
    for (uint32_t i = order + 1; i < n; ++i) {
        const int32_t base = out[i - order - 1];
        int64_t sum = 0;
        for (uint32_t j = 0; j < order; ++j) sum += int64_t(out[i - 1 - j] - base) * a[j];
        const int32_t predicted = int32_t((round + sum) >> q);
        out[i] = sign_extend(int32_t(uint32_t(predicted) + uint32_t(base) + uint32_t(e[i])), size);
        int32_t err = e[i];
        if (err > 0) {
            for (int32_t j = int32_t(order) - 1; j >= 0 && err > 0; --j) {
                const int32_t d = base - out[i - 1 - uint32_t(j)];
                const int32_t sign = (d > 0) - (d < 0);
                a[j] -= sign;
                err -= (std::abs(d) >> q) * (int32_t(order) - j);
            }
        } else if (err < 0) {
            for (int32_t j = int32_t(order) - 1; j >= 0 && err < 0; --j) {
                const int32_t d = base - out[i - 1 - uint32_t(j)];
                const int32_t sign = (d > 0) - (d < 0);
                a[j] += sign;
                err -= ((-std::abs(d)) >> q) * (int32_t(order) - j);
            }
        }
    }
}

}  // namespace

alac_frame_decoder::alac_frame_decoder(const alac_params& params)
    : params_(params),
      residual_a_(params.frame_length),
      residual_b_(params.frame_length),
      samples_a_(params.frame_length),
      samples_b_(params.frame_length) {}

int32_t alac_frame_decoder::decode(const uint8_t* frame, size_t length, int16_t* pcm, size_t capacity_frames,
                                   uint32_t* frames) {
    *frames = 0;
    bit_reader in(frame, length);
    const uint32_t element = in.read(3);
    if (element > 1) return alac_error::malformed;
    in.read(4);
    in.read(12);
    const uint32_t has_size = in.read(1);
    const uint32_t uncompressed_bytes = in.read(2);
    const uint32_t raw = in.read(1);
    uint32_t n = params_.frame_length;
    if (has_size) n = in.read(32);
    // More than 16 bits per sample cannot reach 16-bit output.
    if (uncompressed_bytes != 0) return alac_error::malformed;
    if (n > params_.frame_length || n > capacity_frames) return alac_error::malformed;
    if (in.failed()) return alac_error::malformed;

    const uint32_t mult_base = params_.pb;
    int32_t result = 0;
    if (element == 0) {
        const uint32_t size = 16;
        if (!raw) {
            in.read(8);
            in.read(8);
            channel_header h;
            read_channel_header(in, h);
            decode_residuals(in, residual_a_.data(), n, size, params_, h.pb_factor * mult_base / 4);
            if (h.type == 0)
                predict(residual_a_.data(), samples_a_.data(), n, h.coefs, h.order, h.shift, size);
            else
                result = alac_error::prediction;
        } else {
            for (uint32_t i = 0; i < n; ++i) samples_a_[i] = sign_extend(int32_t(in.read(16)), 16);
        }
        if (in.failed()) return alac_error::malformed;
        if (result != 0) return result;
        for (uint32_t i = 0; i < n; ++i) pcm[2 * i] = int16_t(samples_a_[i]);
        *frames = n;
        return 0;
    }

    const uint32_t size = 17;
    uint32_t shift = 0, weight = 0;
    if (!raw) {
        shift = in.read(8);
        weight = in.read(8);
        channel_header ha, hb;
        read_channel_header(in, ha);
        read_channel_header(in, hb);
        decode_residuals(in, residual_a_.data(), n, size, params_, ha.pb_factor * mult_base / 4);
        if (ha.type == 0)
            predict(residual_a_.data(), samples_a_.data(), n, ha.coefs, ha.order, ha.shift, size);
        else
            result = alac_error::prediction;
        decode_residuals(in, residual_b_.data(), n, size, params_, hb.pb_factor * mult_base / 4);
        if (hb.type == 0)
            predict(residual_b_.data(), samples_b_.data(), n, hb.coefs, hb.order, hb.shift, size);
        else
            result = alac_error::prediction;
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            samples_a_[i] = sign_extend(int32_t(in.read(16)), 16);
            samples_b_[i] = sign_extend(int32_t(in.read(16)), 16);
        }
    }
    if (in.failed()) return alac_error::malformed;
    if (result != 0) return result;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t left, right;
        const int32_t a = samples_a_[i], b = samples_b_[i];
        if (weight != 0) {
            right = a - int32_t((int64_t(b) * int32_t(weight)) >> std::min<uint32_t>(shift, 63));
            left = right + b;
        } else {
            left = a;
            right = b;
        }
        pcm[2 * i] = int16_t(left);
        pcm[2 * i + 1] = int16_t(right);
    }
    *frames = n;
    return 0;
}

}  // namespace ns_liveplay
