// libFuzzer target for the local RPC server's frame reader and request
// dispatch: every input is the byte stream of one connection, read by the
// server's own reader and dispatched to a table of test routines (their calls
// run at once, in order), without a socket.
//
// Whatever comes in, the server must answer only well-formed frames (bind
// acknowledgements and responses whose status and lengths agree), stop
// reading at a broken header, and run down every context left open.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "compat/rpc/marshal.h"
#include "compat/rpc/server.h"
#include "compat/rpc/wire.h"

namespace {

using namespace compat::rpc;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// Interface 1 (open to every caller): 0 echo, 1 read typed values, 2 open the
// connection's only context, 3 open another context, 4 use a context,
// 5 close it, 6 answer a status of its own. Interface 2: refused by its
// security callback.
const interface_id open_id = *interface_id::parse("5d0a8c1e-7b34-4e62-9f15-c2a8e40b7d93", 1, 3);
const interface_id refused_id = *interface_id::parse("a47e2b90-1c6d-4f38-8e05-93b1d6c2f740", 2, 0);

long g_opened = 0;
long g_closed = 0;

std::shared_ptr<interface_spec> make_spec(const interface_id& id) {
    auto spec = std::make_shared<interface_spec>();
    spec->id = id;
    spec->operations.resize(7);
    spec->operations[0].run = [](server_call& call) {
        call.reply().assign(call.request().begin(), call.request().end());
        return status_ok;
    };
    spec->operations[1].run = [](server_call& call) {
        marshal_reader r(call.request());
        const uint32_t key = r.get_u32();
        bool present = false;
        const auto block = r.get_unique_bytes(present);
        const std::u16string text = r.get_u16string();
        const auto counted = r.get_counted_bytes();
        if (!r.finished()) return status_bad_stub_data;
        marshal_writer w(call.reply());
        w.put_u32(key);
        w.put_unique_bytes(present ? block.data() : nullptr, static_cast<uint32_t>(block.size()));
        w.put_u16string(text);
        w.put_counted_bytes(counted);
        return status_ok;
    };
    spec->operations[2] = {[](server_call& call) {
                               ++g_opened;
                               call.set_context(reinterpret_cast<void*>(uintptr_t{1}));
                               return status_ok;
                           },
                           false, true};
    spec->operations[3].run = [](server_call& call) {
        ++g_opened;
        call.set_context(reinterpret_cast<void*>(uintptr_t{2}));
        return status_ok;
    };
    spec->operations[4] = {[](server_call& call) {
                               check(call.context() != nullptr, "a call that needs a context ran without one");
                               marshal_writer(call.reply()).put_u64(reinterpret_cast<uintptr_t>(call.context()));
                               return status_ok;
                           },
                           true};
    spec->operations[5] = {[](server_call& call) {
                               ++g_closed;
                               call.set_context(nullptr);
                               return status_ok;
                           },
                           true};
    spec->operations[6].run = [](server_call& call) {
        return call.request().empty() ? status_ok : status_bad_stub_data;
    };
    spec->rundown = [](void* context) {
        check(context != nullptr, "a null context was run down");
        ++g_closed;
    };
    return spec;
}

void register_once() {
    static const bool done = [] {
        check(register_interface(make_spec(open_id)) == status_ok, "register the open interface");
        interface_options refuse;
        refuse.security = [](const interface_id&, const caller_info&) -> uint32_t { return 5; };
        check(register_interface(make_spec(refused_id), refuse) == status_ok, "register the refused interface");
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    register_once();
    // A small frame cap, so that the cap's own path is reached too.
    const std::vector<uint8_t> out = serve_bytes({data, size}, caller_info{4242, 1000, 1000}, 4096);
    check(g_opened == g_closed, "every context opened was closed or run down");

    // The answers are frames our own reader takes whole.
    wire::frame_parser parser(default_max_frame);
    std::vector<wire::frame> frames;
    check(parser.feed(out, frames) == status_ok, "the answers are well-formed frames");
    check(parser.buffered() == 0, "no answer is cut short");
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const wire::frame& f = frames[i];
        if (f.type == wire::frame_type::bind_ack) {
            uint32_t status = 0, binding = 0;
            check(wire::decode_bind_ack(f.body, status, binding), "a bind acknowledgement decodes");
            check(status != status_ok || binding < 16, "a binding index stays within the table");
            continue;
        }
        check(f.type == wire::frame_type::response, "only bind acknowledgements and responses are answered");
        wire::response_view r;
        check(wire::decode_response(f.body, r), "a response decodes");
        check(r.status == status_ok || r.payload.empty(), "a refused call carries no payload");
        check(r.status != status_protocol_error || i + 1 == frames.size(), "nothing follows a framing refusal");
    }
    return 0;
}
