// A server start as a host message: what the start block carries, and that
// the message holds its target alive until it is delivered or dropped.
#include "as/vantor/server/servers/vn_start_server_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "as/vantor/server/servers/vn_server_thread.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"

namespace {

TEST(StartServerInfo, CarriesFlagsPasswordAndNameInTheirFields) {
    const std::string long_name(80, 'n');
    struct row {
        const char* password;
        const char* name;
        uint32_t init_flags;
        uint32_t flags;
        std::string kept_password, kept_name;
    };
    const row rows[] = {
        {nullptr, "Room", 0, 0, "", "Room"},
        {"", "Room", 0, 0, "", "Room"},
        {"1234", "Room", 0, 2, "1234", "Room"},
        {"1234", "Room", 1, 0x12, "1234", "Room"},
        {nullptr, nullptr, 3, 0x10, "", ""},
        {nullptr, "Room", 2, 0, "", "Room"},  // only bit 0 of the flags word counts
        {"0123456789abcdefXYZ", long_name.c_str(), 0, 2, "0123456789abcde", std::string(63, 'n')},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.kept_name + "/" + r.kept_password);
        kpl::ref_auto_ptr<vn_start_server_info> info(new vn_start_server_info(r.password, r.name, r.init_flags));
        EXPECT_EQ(info->flags(), r.flags);
        EXPECT_EQ(info->password(), r.kept_password);
        EXPECT_EQ(info->name(), r.kept_name);
        // The block's bytes: the flags word, 16 password bytes, 64 name bytes.
        ASSERT_EQ(info->size(), 84u);
        uint32_t flags = 0;
        std::memcpy(&flags, info->data(), 4);
        EXPECT_EQ(flags, r.flags);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info->data()) + 4), r.kept_password);
        EXPECT_EQ(info->data()[4 + 15], 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info->data()) + 20), r.kept_name);
        EXPECT_EQ(info->data()[20 + 63], 0);
    }
}

TEST(StartServerInfo, OnlyAStartMessageWithAStartBlockIsAStart) {
    kpl::ref_auto_ptr<vn_msg_info> info(new vn_start_server_info("pw", "Room", 0));
    kpl::ref_auto_ptr<vn_msg_info> value = vn_msg_info_buf::of_value(1000);
    EXPECT_NE(vn_start_info_of(vn_msg_param(1000, info.get())), nullptr);
    EXPECT_EQ(vn_start_info_of(vn_msg_param(1001, info.get())), nullptr);
    EXPECT_EQ(vn_start_info_of(vn_msg_param(1000, value.get())), nullptr);
    EXPECT_EQ(vn_start_info_of(vn_msg_param(1000, nullptr)), nullptr);
}

// A counted sink that records what reaches it and when it goes.
class counted_sink final : public kpl::ref_count_t<kpl::null_lock>, public vn_msg_sink {
public:
    counted_sink(std::promise<void>& gone, std::string& seen) : gone_(gone), seen_(seen) {}
    ~counted_sink() override { gone_.set_value(); }
    void on_message(const vn_msg_param& param) override {
        const vn_start_server_info* info = vn_start_info_of(param);
        seen_ = info ? info->name() : "?";
    }

private:
    std::promise<void>& gone_;
    std::string& seen_;
};

TEST(StartServerInfo, TheMessageKeepsItsTargetUntilItHasRun) {
    receiver_test::server_thread thread;
    std::promise<void> gone;
    std::string seen;
    auto* sink = new counted_sink(gone, seen);
    sink->add_ref();
    kpl::ref_auto_ptr<vn_msg_info> info(new vn_start_server_info(nullptr, "Room", 0));
    // The thread is held up until the caller has dropped its reference.
    std::promise<void> dropped;
    ASSERT_TRUE(vn_server_post(thread.get(), nullptr, [f = dropped.get_future().share()] { f.wait(); }));
    ASSERT_TRUE(vn_server_send(thread.get(), vn_msg_param(vn_start_server_info::msg_code, info.get()), sink,
                               static_cast<kpl::ref_count_t<kpl::null_lock>*>(sink)));
    EXPECT_EQ(sink->release(), 1u);  // the message still holds it
    dropped.set_value();
    gone.get_future().wait();  // the message ran, then let the sink go
    EXPECT_EQ(seen, "Room");
}

TEST(StartServerInfo, AMessageWithoutAThreadIsRefusedAndHoldsNothing) {
    std::promise<void> gone;
    std::string seen;
    auto* sink = new counted_sink(gone, seen);
    sink->add_ref();
    EXPECT_FALSE(vn_server_send(nullptr, vn_msg_param(vn_start_server_info::msg_code, nullptr), sink,
                                static_cast<kpl::ref_count_t<kpl::null_lock>*>(sink)));
    EXPECT_EQ(sink->ref_count(), 1u);
    sink->release();
    EXPECT_EQ(gone.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(seen, "");
}

}  // namespace
