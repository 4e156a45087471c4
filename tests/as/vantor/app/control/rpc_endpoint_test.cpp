// The local RPC endpoint wrapper: shared interface registrations, an endpoint
// served twice by this process, and the sink client's answers when the
// meeting client cannot be reached. Also the host messages' delivery rules.
#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/kqr_rpc_endpoint.h"
#include "as/vantor/app/rpc_vantor_client.h"
#include "as/vantor/server/vn_msg.h"
#include "compat/process/session.h"
#include "compat/rpc/marshal.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

std::shared_ptr<compat::rpc::interface_spec> echo_spec() {
    auto spec = std::make_shared<compat::rpc::interface_spec>();
    spec->id = *compat::rpc::interface_id::parse("0b7e2a52-7f53-4c8e-9a51-3d0c6a1e9f11", 1, 0);
    spec->operations = {{[](compat::rpc::server_call& call) -> uint32_t {
        compat::rpc::marshal_writer(call.reply()).put_i32(77);
        return 0;
    }}};
    return spec;
}

TEST(kqr_rpc_endpoint, only_the_last_user_unregisters_a_shared_interface) {
    const std::string name = "vantortest-ep-" + std::to_string(::getpid());
    auto spec = echo_spec();
    kqr_rpc_endpoint first, second;
    allowed_client_register(&first, compat::current_process_id());
    ASSERT_EQ(first.serve(spec, name, true), 0u);
    // The same endpoint again from this process counts as served.
    ASSERT_EQ(second.serve(spec, name, false), 0u);

    kqr_rpc_endpoint client;
    ASSERT_EQ(client.bind(name), 0u);
    EXPECT_EQ(client.endpoint_name(), name);
    EXPECT_EQ(compat::rpc::call_int32(client.binding(), spec->id, 0, {}), 77);

    second.unregister_all();
    EXPECT_EQ(compat::rpc::call_int32(client.binding(), spec->id, 0, {}), 77);
    first.stop();
    EXPECT_EQ(compat::rpc::call_int32(client.binding(), spec->id, 0, {}), compat::rpc::guarded_call_failed);
    // The stopped endpoint forgot its allowed clients.
    bool verified = false;
    EXPECT_FALSE(allowed_client_lookup(compat::current_process_id(), verified));
    second.stop();
}

TEST(kqr_rpc_endpoint, the_caller_check_admits_only_registered_processes) {
    kqr_rpc_endpoint owner;
    EXPECT_EQ(kqr_rpc_security_check(compat::current_process_id()), 5u);
    allowed_client_register(&owner, 0);
    EXPECT_EQ(kqr_rpc_security_check(0), 5u);  // -pid missing admits nobody
    allowed_client_register(&owner, compat::current_process_id());
    EXPECT_EQ(kqr_rpc_security_check(compat::current_process_id()), 0u);
    bool verified = false;
    ASSERT_TRUE(allowed_client_lookup(compat::current_process_id(), verified));
    EXPECT_TRUE(verified);
    allowed_client_unregister(&owner);
    EXPECT_EQ(kqr_rpc_security_check(compat::current_process_id()), 5u);
}

TEST(rpc_vantor_client, answers_1_unbound_and_minus_9999_when_the_client_is_gone) {
    rpc_vantor_client unbound(0);
    unbound.set_client_id(5);
    EXPECT_FALSE(unbound.bound());
    EXPECT_EQ(unbound.notify(770, 0, nullptr, 0), sink_refused);

    // Our own process id: bound, but nobody serves "vantorsink<session><pid>".
    rpc_vantor_client gone(compat::current_process_id());
    EXPECT_TRUE(gone.bound());
    EXPECT_EQ(gone.notify(770, 0, nullptr, 0), sink_refused);  // client id 0: nothing is sent
    gone.set_client_id(5);
    const uint8_t four[4] = {1, 2, 3, 4};
    EXPECT_EQ(gone.send_data(four, 4), sink_unreachable);
    EXPECT_EQ(gone.notify(770, 0, nullptr, 0), sink_unreachable);
}

struct counting_sink : vn_msg_sink {
    int calls = 0;
    uint32_t code = 0;
    uint32_t value = 0;
    bool had_block = false;
    void on_message(const vn_msg_param& p) override {
        ++calls;
        code = p.code();
        had_block = p.block() != nullptr;
        if (had_block) value = static_cast<const vn_msg_info_buf*>(p.block())->value();
    }
};

TEST(vn_msg, delivers_code_and_value_and_releases_the_block_with_the_message) {
    counting_sink sink;
    kpl::ref_auto_ptr<vn_msg_info> block = vn_msg_info_buf::of_value(20000);
    auto* message = new vn_msg(vn_msg_param(10, block.get()), &sink);
    EXPECT_EQ(block->ref_count(), 2u);
    message->on_message();
    message->release();
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.code, 10u);
    EXPECT_EQ(sink.value, 20000u);
    EXPECT_EQ(block->ref_count(), 1u);

    // No target: nothing happens, and the message is still released. No
    // block: the receiver sees none.
    auto* orphan = new vn_msg(vn_msg_param(11, nullptr), nullptr);
    orphan->on_message();
    orphan->release();
    vn_msg(vn_msg_param(12, nullptr), &sink).on_message();
    EXPECT_EQ(sink.calls, 2);
    EXPECT_FALSE(sink.had_block);
}

}  // namespace
