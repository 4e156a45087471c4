#include "as/vantor/server/dnssd/dnssd_register.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "compat/kernel/thread.h"
#include "tests/as/vantor/server/receiver/receiver_test_support.h"
#include "tests/support/hex.h"

namespace {

struct call {
    std::string name, type, txt;
    uint16_t port_net;
};
std::vector<call> g_calls;
int g_failures = 0;
int g_deallocated = 0;

int32_t fake_register(void** ref, uint32_t, uint32_t, const char* name, const char* type, const char*, const char*,
                      uint16_t port, uint16_t txt_len, const void* txt, dnssd_api::reply_fn, void*) {
    g_calls.push_back({name, type, std::string(static_cast<const char*>(txt), txt_len), port});
    if (g_failures > 0) {
        --g_failures;
        return -65537;
    }
    static int token;
    *ref = &token;
    return 0;
}
void fake_deallocate(void*) { ++g_deallocated; }
std::mutex g_thread_lock;
std::string g_reply_thread_name;
int fake_socket(void*) { return -1; }
// Notes the name of the thread that asks for the service socket.
int naming_socket(void*) {
    std::lock_guard<std::mutex> g(g_thread_lock);
    g_reply_thread_name = compat::thread_name(compat::current_thread_id());
    return -1;
}

class DnssdRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_failures = 0;
        g_deallocated = 0;
        dnssd_api api;
        api.register_service = fake_register;
        api.deallocate = fake_deallocate;
        api.socket_of = fake_socket;
        dnssd_set_functions(&api);
        dnssd_register::set_retry_pause_ms(1);
        record.mac_plain = "A1B2C3D4E5F6";
        record.mac_colons = "A1:B2:C3:D4:E5:F6";
        record.name = "Meeting Room";
        for (int i = 0; i < 32; ++i) record.public_key[i] = uint8_t(i * 7);
        record.port = 7000;
        record.flags = 1;
    }
    void TearDown() override {
        dnssd_set_functions(nullptr);
        dnssd_register::set_retry_pause_ms(100);
    }
    // The TXT record as Python reads it: "key=value" strings in order.
    static std::vector<std::string> txt_items(const std::string& txt) {
        return receiver_test::oracle_words("air_sender_oracle.py",
                                           {"txt", test_support::to_hex(txt.data(), txt.size())});
    }
    dnssd_record record;
};

TEST_F(DnssdRegistration, ServicesNamesPortsAndTxtItemsInOrder) {
    const std::string pk = "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9";
    dnssd_at_register raop;
    dnssd_ap_register airplay;
    ASSERT_TRUE(raop.add(record));
    ASSERT_TRUE(airplay.add(record));
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].name, "A1B2C3D4E5F6@Meeting Room");
    EXPECT_EQ(g_calls[0].type, "_raop._tcp");
    EXPECT_EQ(g_calls[0].port_net, 0x581B);  // 7000 in network order
    EXPECT_EQ(
        txt_items(g_calls[0].txt),
        (std::vector<std::string>{"tp=UDP", "ft=0x5A7FFFF7,0xC", "pk=" + pk, "vs=220.68", "vv=2", "am=AppleTV3,2",
                                  "da=true", "et=3,5", "cn=0,1,2,3", "vn=65537", "ov=8.4.3", "sf=0x44", "md=0,1,2"}));
    EXPECT_EQ(g_calls[1].name, "Meeting Room");
    EXPECT_EQ(g_calls[1].type, "_airplay._tcp");
    EXPECT_EQ(txt_items(g_calls[1].txt),
              (std::vector<std::string>{"deviceid=A1:B2:C3:D4:E5:F6", "features=0x5A7FFFF7,0xC", "model=AppleTV3,2",
                                        "srcvers=220.68", "pk=" + pk, "vv=2", "osvers=8.4.3", "flags=0x44"}));
    EXPECT_EQ(raop.txt(), g_calls[0].txt);
    // Registering again while registered makes no second registration.
    EXPECT_TRUE(raop.add(record));
    EXPECT_EQ(g_calls.size(), 2u);
    raop.remove();
    airplay.remove();
    EXPECT_EQ(g_deallocated, 2);
}

TEST_F(DnssdRegistration, PasswordChangesTheStatusItems) {
    record.password = true;
    dnssd_at_register raop;
    dnssd_ap_register airplay;
    ASSERT_TRUE(raop.add(record));
    ASSERT_TRUE(airplay.add(record));
    const auto r = txt_items(g_calls[0].txt), a = txt_items(g_calls[1].txt);
    EXPECT_EQ(r[11], "sf=0x4c");
    EXPECT_EQ(a[7], "flags=0x4c");
    ASSERT_EQ(a.size(), 9u);
    EXPECT_EQ(a[8], "pin=1");
}

TEST_F(DnssdRegistration, RetriesUntilTheDaemonAccepts) {
    g_failures = 49;
    dnssd_at_register raop;
    EXPECT_TRUE(raop.add(record));
    EXPECT_EQ(g_calls.size(), 50u);
    EXPECT_TRUE(raop.registered());

    g_calls.clear();
    g_failures = 50;
    dnssd_ap_register airplay;
    EXPECT_FALSE(airplay.add(record));
    EXPECT_EQ(g_calls.size(), 50u);
    EXPECT_FALSE(airplay.registered());

    // Without the library every attempt reports the missing library.
    dnssd_api none;
    dnssd_set_functions(&none);
    dnssd_register missing(dnssd_register::service::raop);
    EXPECT_FALSE(missing.add(record));
}

// Each registration's reply wait runs on its own "bonjour thread".
TEST_F(DnssdRegistration, ReplyWaitRunsOnTheBonjourThread) {
    dnssd_api api;
    api.register_service = fake_register;
    api.deallocate = fake_deallocate;
    api.socket_of = naming_socket;
    dnssd_set_functions(&api);
    {
        dnssd_at_register raop;
        EXPECT_TRUE(raop.add(record));
        raop.remove();  // joins the reply thread
    }
    std::lock_guard<std::mutex> g(g_thread_lock);
    EXPECT_EQ(g_reply_thread_name, "bonjour thread");
}

// One step over the process's registrations and what must hold after it.
struct shared_step_t {
    const char* what;
    size_t calls_after;
    int deallocated_after;
    bool raop_txt, airplay_txt;
};

// The process's own pair of registrations: every server shares them, so a
// second registration of a registered service makes no second one, and the
// kept TXT record is there exactly while the service is registered.
TEST_F(DnssdRegistration, ProcessRegistrationsAreSharedAndKeepTheirTxtRecord) {
    // After each step: library registrations made, registrations given back,
    // and whether the RAOP and the AirPlay TXT record are kept.
    const shared_step_t steps[] = {
        {"register raop", 1, 0, true, false},       {"register raop", 1, 0, true, false},
        {"register airplay", 2, 0, true, true},     {"register airplay", 2, 0, true, true},
        {"unregister raop", 2, 1, false, true},     {"unregister raop", 2, 1, false, true},
        {"unregister airplay", 2, 2, false, false}, {"register raop", 3, 2, true, false},
        {"unregister raop", 3, 3, false, false},
    };
    for (const shared_step_t& s : steps) {
        const std::string what = s.what;
        if (what == "register raop") {
            EXPECT_TRUE(register_raop(record)) << what;
        }
        if (what == "register airplay") {
            EXPECT_TRUE(register_airplay(record)) << what;
        }
        if (what == "unregister raop") unregister_raop();
        if (what == "unregister airplay") unregister_airplay();
        EXPECT_EQ(g_calls.size(), s.calls_after) << what;
        EXPECT_EQ(g_deallocated, s.deallocated_after) << what;
        EXPECT_EQ(!get_txt_record(dnssd_register::service::raop).empty(), s.raop_txt) << what;
        EXPECT_EQ(!get_txt_record(dnssd_register::service::airplay).empty(), s.airplay_txt) << what;
    }
    ASSERT_GE(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].type, "_raop._tcp");
    EXPECT_EQ(g_calls[1].type, "_airplay._tcp");
    // What is kept is what was registered.
    ASSERT_TRUE(register_airplay(record));
    EXPECT_EQ(get_txt_record(dnssd_register::service::airplay), g_calls.back().txt);
    unregister_airplay();
}

}  // namespace
