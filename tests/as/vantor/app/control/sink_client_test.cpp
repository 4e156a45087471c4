// The sink client's stubs under both interface identities, and the context
// marker of RPC objects.
#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/rpc_object.h"
#include "as/vantor/app/rpc_vantor_client.h"
#include "compat/process/session.h"
#include "compat/rpc/marshal.h"
#include "compat/rpc/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

std::atomic<uint32_t> g_last_code{0};

// A sink endpoint of this process serving only the second identity.
struct second_sink {
    std::string name;
    second_sink() {
        uint32_t session = 0;
        compat::process_session_id(compat::current_process_id(), session);
        name = host_rpc::sink_endpoint_name(session, compat::current_process_id());
        EXPECT_EQ(compat::rpc::use_endpoint(name), 0u);
        auto spec = std::make_shared<compat::rpc::interface_spec>();
        spec->id = host_rpc::sink_interface_second();
        spec->operations = {{[](compat::rpc::server_call& call) -> uint32_t {
                                 compat::rpc::marshal_writer(call.reply()).put_i32(5);
                                 return 0;
                             }},
                            {[](compat::rpc::server_call& call) -> uint32_t {
                                 compat::rpc::marshal_reader r(call.request());
                                 r.get_u32();
                                 g_last_code = r.get_u32();
                                 compat::rpc::marshal_writer(call.reply()).put_i32(7);
                                 return 0;
                             }}};
        EXPECT_EQ(compat::rpc::register_interface(spec), 0u);
    }
    ~second_sink() {
        compat::rpc::unregister_interface(host_rpc::sink_interface_second(), false);
        compat::rpc::stop_endpoint(name);
    }
};

TEST(sink_client, the_second_identity_reaches_only_its_own_server) {
    EXPECT_NE(host_rpc::sink_interface_second(), host_rpc::sink_interface());
    second_sink server;
    rpc_vantor_client second(compat::current_process_id(), host_rpc::sink_interface_second());
    ASSERT_TRUE(second.bound());
    EXPECT_EQ(second.notify(771, 0, nullptr, 0), 1);  // client id 0: refused without a call
    second.set_client_id(3);
    EXPECT_EQ(second.notify(771, 0, nullptr, 0), 7);
    EXPECT_EQ(g_last_code.load(), 771u);
    const uint8_t bytes[] = {1, 2};
    EXPECT_EQ(second.send_data(bytes, 2), 5);

    // The host's own identity is not served here: the call fails as unreachable.
    rpc_vantor_client first(compat::current_process_id());
    first.set_client_id(3);
    EXPECT_EQ(first.notify(771, 0, nullptr, 0), -9999);
}

// The proxy part of the sink client: bound to "vantorsink" + session + pid,
// or not bound at all (and then every call answers 1 without the run time).
TEST(sink_client, binds_the_sink_endpoint_of_the_meeting_client_or_stays_unbound) {
    uint32_t session = 0;
    ASSERT_TRUE(compat::process_session_id(compat::current_process_id(), session));
    rpc_vantor_client bound(compat::current_process_id());
    EXPECT_TRUE(bound.bound());
    EXPECT_EQ(bound.endpoint_name(),
              "vantorsink" + std::to_string(session) + std::to_string(compat::current_process_id()));
    bound.free_binding();
    EXPECT_FALSE(bound.bound());
    bound.set_client_id(3);
    EXPECT_EQ(bound.notify(771, 0, nullptr, 0), 1);

    struct unbound_case {
        const char* what;
        uint32_t pid;
    };
    const unbound_case cases[] = {{"no process id", 0}, {"a process without a session", 0x7ffffff0u}};
    for (const unbound_case& c : cases) {
        SCOPED_TRACE(c.what);
        rpc_vantor_client client(c.pid);
        EXPECT_FALSE(client.bound());
        EXPECT_EQ(client.endpoint_name(), "");
        client.set_client_id(3);
        const uint8_t bytes[] = {1};
        EXPECT_EQ(client.send_data(bytes, 1), 1);
        EXPECT_EQ(client.notify(771, 0, nullptr, 0), 1);
        EXPECT_EQ(client.peer_pid(), 0u);  // no peer launch either
    }
}

TEST(rpc_object_context, the_failure_marker_is_neither_valid_nor_empty) {
    rpc_object o;
    EXPECT_FALSE(o.valid());
    EXPECT_FALSE(o.failed());
    EXPECT_EQ(o.context(), nullptr);
    o.set_context({});  // a creating call that answered no handle
    EXPECT_TRUE(o.failed());
    EXPECT_FALSE(o.valid());
    compat::rpc::context_handle h;
    h.id[3] = 9;
    o.set_context(h);
    ASSERT_TRUE(o.valid());
    EXPECT_EQ(*o.context(), h);
    o.destroy_context();
    EXPECT_FALSE(o.valid());
    EXPECT_FALSE(o.failed());
    o.mark_failed();
    o.destroy_context();  // nothing to destroy: the marker stays
    EXPECT_TRUE(o.failed());
}

}  // namespace
