/*
 * Plays a byte string against the host RPC operation table and times how the connections end.
 * run() opens a connection, decodes requests from the bytes until they are used up, and passes
 * each through call(), which builds the server-side call object and carries the context pointer
 * from one call to the next. It then disconnects, runs down a second connection and waits for the
 * teardowns. draw() makes such byte strings from a random generator.
 */
#include "tests/as/vantor/app/control/call_sequence.h"

#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/host_rpc_interface.h"
#include "as/vantor/app/host_rpc_teardown.h"
#include "as/vantor/app/ipc_exit_event.h"
#include "compat/process/session.h"
#include "compat/rpc/marshal.h"

#include <chrono>

namespace call_sequence {
namespace {

// Reads the input a byte at a time; past its end every read gives 0.
class reader {
public:
    explicit reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool done() const { return at_ >= bytes_.size(); }
    uint8_t u8() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    // Little endian: the bytes 1, 2, 0, 0 give 513. An input that ends midway leaves the upper
    // bytes zero.
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
        return v;
    }
    std::vector<uint8_t> block(std::size_t n) {
        std::vector<uint8_t> b;
        for (std::size_t i = 0; i < n; ++i) b.push_back(u8());
        return b;
    }

private:
    std::span<const uint8_t> bytes_;
    std::size_t at_ = 0;
};

struct call_result {
    uint32_t status = 0;
    std::vector<uint8_t> reply;
};

// op indexes the operation table unchecked, so it must be a valid operation number. context is
// both input and output.
call_result call(uint32_t op, const std::vector<uint8_t>& request, void*& context) {
    const auto spec = host_rpc_spec();
    // Process id 0: the sink client stays unbound (every notification answers 1).
    compat::rpc::caller_info caller{0, 0, 0};
    compat::rpc::server_call c(op, caller, request, context);
    call_result r;
    r.status = spec->operations[op].run(c);
    r.reply = std::move(c.reply());
    // Replaced only when the operation set it, so an ordinary call keeps the connection's context,
    // while connect can hand one out and disconnect can clear it.
    if (c.context_set()) context = c.context();
    return r;
}

std::vector<uint8_t> u32_request(uint32_t v) {
    std::vector<uint8_t> b;
    compat::rpc::marshal_writer(b).put_u32(v);
    return b;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Gives null when the operation set no context; that is the only sign of a refused connect, as the
// status is dropped.
void* connect(uint64_t id) {
    std::vector<uint8_t> request;
    compat::rpc::marshal_writer(request).put_u64(id);
    void* context = nullptr;
    call(host_rpc::op_connect, request, context);
    return context;
}

// The request of one call read from `in`, and its operation (1 to 7).
uint32_t next_call(reader& in, std::vector<uint8_t>& request, std::string& line) {
    const uint32_t op = 1 + in.u8() % 7;
    request.clear();
    compat::rpc::marshal_writer w(request);
    switch (op) {
    case host_rpc::op_start_sharing:
    case host_rpc::op_post_flag:
    case host_rpc::op_view_mode: {
        // Small values mostly: the flag bits and modes that mean something.
        const uint8_t pick = in.u8();
        // A pick of 13 gives 5; a pick of 200 or more is discarded and the next four bytes form
        // the whole value.
        const uint32_t v = pick < 200 ? pick % 8 : in.u32();
        w.put_u32(v);
        line = (op == 1 ? "start " : op == 3 ? "flag " : "view ") + std::to_string(v);
        break;
    }
    case host_rpc::op_stop_sharing:
        line = "stop";
        break;
    case host_rpc::op_set_param: {
        const uint32_t key = '0' + in.u8() % 16;  // '0' to '?'
        const uint8_t length = in.u8() % 40;
        // One presence byte in eight values means absent: the data is then sent as null with
        // length 0 and no data bytes are read, though the length byte has already been consumed.
        const bool present = in.u8() % 8 != 0;
        const std::vector<uint8_t> data = in.block(present ? length : 0);
        w.put_u32(key);
        w.put_unique_bytes(present ? data.data() : nullptr, static_cast<uint32_t>(data.size()));
        w.put_u32(static_cast<uint32_t>(data.size()));
        line = "param " + std::string(1, static_cast<char>(key)) + " length " + std::to_string(data.size());
        break;
    }
    case host_rpc::op_window_command: {
        std::vector<uint8_t> block = in.block(host_rpc::window_command_size);
        // Keeps the first byte within 0 to 7 (29 becomes 5); the rest of the block stays as read.
        block[0] = static_cast<uint8_t>(block[0] % 8);
        w.put_counted_bytes(block);
        w.put_u32(static_cast<uint32_t>(block.size()));
        line = "window " + std::to_string(block[0]);
        break;
    }
    default: {  // forward data
        const uint32_t type = in.u8() % 4;
        const uint8_t length = in.u8() % 64;
        const std::vector<uint8_t> data = in.block(length);
        w.put_u32(type);
        w.put_unique_bytes(data.data(), static_cast<uint32_t>(data.size()));
        w.put_u32(static_cast<uint32_t>(data.size()));
        line = "forward " + std::to_string(type) + " length " + std::to_string(data.size());
        break;
    }
    }
    return op;
}

}  // namespace

outcome run(std::span<const uint8_t> bytes) {
    outcome out;
    reader in(bytes);
    void* context = connect(1);
    out.connected = context != nullptr;
    if (!out.connected) return out;
    // Ends for every input, since each call consumes at least its operation byte. The last call
    // may run past the end and is filled up with zeros.
    while (!in.done()) {
        std::vector<uint8_t> request;
        std::string line;
        const uint32_t op = next_call(in, request, line);
        call(op, request, context);
        out.transcript += line + "\n";
        ++out.calls;
    }
    const auto asked = std::chrono::steady_clock::now();
    const call_result r = call(host_rpc::op_disconnect, {}, context);
    out.disconnect_seconds = seconds_since(asked);
    // call() changes the context only when the operation sets it, so a null here shows that the
    // disconnect itself cleared it.
    out.disconnect_answered = r.status == 0 && r.reply.size() == 1 && r.reply[0] != 0 && context == nullptr;

    // A second connection, sharing, whose client vanishes: its rundown is
    // the last, and sets the exit event.
    if (void* second = connect(2)) {
        call(host_rpc::op_start_sharing, u32_request(0), second);
        host_rpc_spec()->rundown(second);
    }
    compat::process_event* exit_event = ipc_exit_event_get();
    // Read before the teardowns are waited for, so the event has to be set by now. A manual-reset
    // event stays set, so the caller must reset it between runs.
    out.exit_event_set = exit_event && exit_event->is_set();
    const auto teardown = std::chrono::steady_clock::now();
    host_rpc_teardowns_wait();
    out.teardown_seconds = seconds_since(teardown);
    return out;
}

// Appends eight bytes per requested call, so `calls` sets the input's size and not the exact
// number run: eight bytes that all decode to "stop" make eight calls.
std::vector<uint8_t> draw(std::mt19937& random, uint32_t calls) {
    std::vector<uint8_t> bytes;
    std::uniform_int_distribution<int> byte(0, 255);
    // Each call reads at most 1 + 1 + 1 + 1 + 64 bytes; a call that reads
    // fewer leaves the rest to the next, as a fuzzed input does.
    for (uint32_t i = 0; i < calls; ++i)
        for (int j = 0; j < 8; ++j) bytes.push_back(static_cast<uint8_t>(byte(random)));
    return bytes;
}

}  // namespace call_sequence
