/*
 * Turns RPC messages into framed bytes and back, both for blocking descriptors and for bytes that
 * arrive in pieces. On the way out an encode function lays out a body, and encode_frame puts the
 * header in front of it. On the way in read_frame or frame_parser cuts the stream into frames,
 * both relying on parse_header so that they accept the same headers, and a decode function then
 * checks and splits the body. Decoded payloads are spans, so the frame body must outlive the view
 * taken from it.
 */
#include "compat/rpc/wire.h"

#include "compat/rpc/marshal.h"
#include "compat/rpc/rpc_status.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <cerrno>

namespace compat::rpc::wire {
namespace {

// recv may hand over fewer bytes than asked, so the loop goes on until the buffer is full. An end
// of stream counts as failure even when part of the data has arrived. The descriptor must be
// blocking, because EAGAIN is treated as a failure too.
bool read_all(int fd, uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a signal that would end
// the process. After false, part of the data may already have gone out, so the stream cannot carry
// another frame.
bool write_all(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void put_context(marshal_writer& w, const context_handle& c) { w.put_bytes(c.id); }

// Leaves the handle as it was when the reader comes up short.
void get_context(marshal_reader& r, context_handle& c) {
    const auto bytes = r.get_bytes(c.id.size());
    if (bytes.size() == c.id.size()) std::copy(bytes.begin(), bytes.end(), c.id.begin());
}

// Grows `body` towards `length` as bytes come: never reserving more than
// twice what is there already (and at least a step), so memory follows the
// bytes received.
constexpr std::size_t body_step = 64 * 1024;

// Doubling keeps reallocations few, and the cap at `length` avoids slack at the end. With length
// 100000 and 65536 bytes held in a full buffer, the next 34464 bytes want 100000; doubling gives
// 131072, which is cut to 100000. Callers never pass more incoming bytes than the body still
// lacks, so the cap still covers what is wanted.
void reserve_for(std::vector<uint8_t>& body, std::size_t length, std::size_t incoming) {
    const std::size_t want = body.size() + incoming;
    if (want <= body.capacity()) return;
    const std::size_t grown = std::max({want, body.capacity() * 2, body_step});
    body.reserve(std::min(grown, length));
}

}  // namespace

uint32_t parse_header(std::span<const uint8_t, header_size> head, uint32_t max_body, frame_type& type,
                      uint32_t& call_id, uint32_t& length) {
    marshal_reader r(head);
    const uint32_t m = r.get_u32();
    const uint16_t t = r.get_u16();
    const uint16_t reserved = r.get_u16();
    call_id = r.get_u32();
    length = r.get_u32();
    // The type is range-checked as a plain number before the cast, so no value outside frame_type
    // gets through; a new frame type needs this bound raised. A body of exactly max_body is
    // accepted.
    if (m != magic || reserved != 0 || t < 1 || t > 4 || length > max_body) return status_protocol_error;
    type = static_cast<frame_type>(t);
    return status_ok;
}

uint32_t read_frame(int fd, uint32_t max_body, frame& out) {
    uint8_t head[header_size];
    if (!read_all(fd, head, sizeof head)) return status_call_failed;
    uint32_t length = 0;
    if (parse_header(std::span<const uint8_t, header_size>(head), max_body, out.type, out.call_id, length) !=
        status_ok) {
        return status_protocol_error;
    }
    // clear() keeps the capacity, so a frame object reused for several reads also reuses its
    // memory. A length of 0 skips the loop and gives an empty body.
    out.body.clear();
    while (out.body.size() < length) {
        const std::size_t n = std::min<std::size_t>(length - out.body.size(), body_step);
        reserve_for(out.body, length, n);
        const std::size_t at = out.body.size();
        // The body grows by one step just before that step is read: a length of 150000 is read as
        // 65536, 65536 and 18928 bytes.
        out.body.resize(at + n);
        if (!read_all(fd, out.body.data() + at, n)) return status_call_failed;
    }
    return status_ok;
}

uint32_t frame_parser::feed(std::span<const uint8_t> bytes, std::vector<frame>& out) {
    // A refusal is final: without a valid header there is no telling where the next frame starts.
    if (refused_) return status_protocol_error;
    while (!bytes.empty()) {
        if (!in_body_) {
            const std::size_t n = std::min(bytes.size(), header_size - head_used_);
            std::copy_n(bytes.begin(), n, head_ + head_used_);
            head_used_ += n;
            bytes = bytes.subspan(n);
            if (head_used_ < header_size) break;
            head_used_ = 0;
            current_ = frame{};
            if (parse_header(std::span<const uint8_t, header_size>(head_), max_body_, current_.type,
                             current_.call_id, body_length_) != status_ok) {
                // Frames completed earlier in the same call stay in `out`, so the caller can still
                // handle them.
                refused_ = true;
                refused_call_id_ = current_.call_id;
                current_ = frame{};
                return status_protocol_error;
            }
            in_body_ = true;
        }
        // This also runs right after a header that used up the input. For a body length of 0, n is
        // 0 and the sizes already match, so the frame is delivered at once instead of waiting for
        // more bytes.
        const std::size_t n = std::min<std::size_t>(bytes.size(), body_length_ - current_.body.size());
        reserve_for(current_.body, body_length_, n);
        current_.body.insert(current_.body.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (current_.body.size() == body_length_) {
            out.push_back(std::move(current_));
            // A moved-from vector has no guaranteed content, and the next frame counts its
            // progress from an empty body.
            current_ = frame{};
            in_body_ = false;
        }
    }
    return status_ok;
}

std::vector<uint8_t> encode_frame(frame_type type, uint32_t call_id, std::span<const uint8_t> body) {
    std::vector<uint8_t> bytes;
    bytes.reserve(header_size + body.size());
    marshal_writer w(bytes);
    w.put_u32(magic);
    w.put_u16(static_cast<uint16_t>(type));
    w.put_u16(0);
    w.put_u32(call_id);
    w.put_u32(static_cast<uint32_t>(body.size()));
    w.put_bytes(body);
    return bytes;
}

// Header and body go out from one buffer. Nothing here locks, so threads sharing a descriptor must
// take turns, or their frames could mix after a partial send.
bool write_frame(int fd, frame_type type, uint32_t call_id, std::span<const uint8_t> body) {
    const std::vector<uint8_t> bytes = encode_frame(type, call_id, body);
    return write_all(fd, bytes.data(), bytes.size());
}

std::vector<uint8_t> encode_bind(const interface_id& id) {
    std::vector<uint8_t> out;
    out.reserve(bind_size);
    marshal_writer w(out);
    w.put_bytes(id.uuid);
    w.put_u16(id.major);
    w.put_u16(id.minor);
    return out;
}

bool decode_bind(std::span<const uint8_t> body, interface_id& id) {
    // The exact size check comes first, so the UUID copy below needs no check of its own.
    if (body.size() != bind_size) return false;
    marshal_reader r(body);
    const auto uuid = r.get_bytes(id.uuid.size());
    std::copy(uuid.begin(), uuid.end(), id.uuid.begin());
    id.major = r.get_u16();
    id.minor = r.get_u16();
    return r.finished();
}

std::vector<uint8_t> encode_bind_ack(uint32_t status, uint32_t binding) {
    std::vector<uint8_t> out;
    marshal_writer w(out);
    w.put_u32(status);
    w.put_u32(binding);
    return out;
}

bool decode_bind_ack(std::span<const uint8_t> body, uint32_t& status, uint32_t& binding) {
    if (body.size() != bind_ack_size) return false;
    marshal_reader r(body);
    status = r.get_u32();
    binding = r.get_u32();
    return r.finished();
}

std::vector<uint8_t> encode_request(uint32_t binding, uint32_t operation, const context_handle& context,
                                    std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(request_fixed + payload.size());
    marshal_writer w(out);
    w.put_u32(binding);
    w.put_u32(operation);
    put_context(w, context);
    w.put_counted_bytes(payload);
    return out;
}

// The minimum size covers the fixed fields, so only the payload length remains to be checked. A
// 38-byte body must declare 10 payload bytes; 9 or 11 is refused. On false, `out` may already hold
// the fields read before the check.
bool decode_request(std::span<const uint8_t> body, request_view& out) {
    if (body.size() < request_fixed) return false;
    marshal_reader r(body);
    out.binding = r.get_u32();
    out.operation = r.get_u32();
    get_context(r, out.context);
    const uint32_t length = r.get_u32();
    // The declared length must be exactly what the frame carries.
    if (!r.ok() || length != r.remaining()) return false;
    out.payload = r.get_bytes(length);
    return r.finished();
}

std::vector<uint8_t> encode_response(uint32_t status, const context_handle& context, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    // The fixed part is 4 bytes of status, 16 of context and 4 of payload length, 24 in all.
    out.reserve(response_fixed + payload.size());
    marshal_writer w(out);
    w.put_u32(status);
    put_context(w, context);
    w.put_counted_bytes(payload);
    return out;
}

// Follows the same rule as decode_request: the status and context may be filled in even when the
// answer is false.
bool decode_response(std::span<const uint8_t> body, response_view& out) {
    if (body.size() < response_fixed) return false;
    marshal_reader r(body);
    out.status = r.get_u32();
    get_context(r, out.context);
    const uint32_t length = r.get_u32();
    if (!r.ok() || length != r.remaining()) return false;
    out.payload = r.get_bytes(length);
    return r.finished();
}

}  // namespace compat::rpc::wire
