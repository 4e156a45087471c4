// The advertised hardware address: which adapter is chosen and how it is
// written, over hand-built adapter lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "as/vantor/server/servers/vn_mac_address.h"
#include "tp/h/net_adaptors.h"

namespace {

// One row of input, in the order the brace initialisers use; a mac given as {} becomes six zero
// bytes.
struct adapter_spec {
    uint32_t oper_status;
    uint32_t type;
    const char* description;
    const char* ipv4;
    uint8_t mac[6];
};

// Builds a linked list over a vector that owns the nodes.
struct adapter_list {
    std::vector<kpl::net_adaptors_t> nodes;
    // The vector gets its full size before any link is made, because next points into it and a
    // reallocation would leave the links dangling. A copy of the list would still link to the
    // nodes of the original.
    explicit adapter_list(const std::vector<adapter_spec>& specs) : nodes(specs.size()) {
        for (size_t i = 0; i < specs.size(); ++i) {
            auto& n = nodes[i];
            n.oper_status = specs[i].oper_status;
            n.type = specs[i].type;
            n.description = specs[i].description;
            n.ipv4 = specs[i].ipv4;
            for (int b = 0; b < 6; ++b) n.hardware_address[b] = specs[i].mac[b];
            // The last node ends the list with null.
            n.next = i + 1 < specs.size() ? &nodes[i + 1] : nullptr;
        }
    }
    const kpl::net_adaptors_t* head() const { return nodes.empty() ? nullptr : &nodes[0]; }
};

// Bytes such as 0x0a check that each is written as two upper-case digits, "0A" and not "A".
const adapter_spec good_a{1, 6, "eth", "192.168.1.5", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
// Follows the adapter to be skipped in the rows below, so getting its address shows that the
// search went on. Its type 71 differs from the 6 of good_a, and both must be accepted.
const adapter_spec good_b{1, 71, "wlan", "10.0.0.7", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}};

// An empty colons or plain stands for two expectations: the call returns false and the output is
// empty.
struct choice_case {
    const char* name;
    std::vector<adapter_spec> adapters;
    const char* colons;  // expected with ':'; empty when none qualifies
    const char* plain;
};

TEST(ReceiverMacAddress, ChoosesFirstUsableAdapterAndFormatsIt) {
    // Each skipped adapter has one disqualifying property and is otherwise plausible, so a failing
    // row points to one rule. For example, the down adapter differs from good_a in its status, 2
    // instead of 1, and in an address that is not zero.
    const std::vector<choice_case> cases = {
        {"first usable", {good_a, good_b}, "0A:1B:2C:3D:4E:5F", "0A1B2C3D4E5F"},
        {"all-zero address skipped", {{1, 6, "eth", "192.168.1.9", {}}, good_b}, "DE:AD:BE:EF:00:01", "DEADBEEF0001"},
        {"down adapter skipped", {{2, 6, "eth", "192.168.1.5", {1, 2, 3, 4, 5, 6}}, good_b}, "DE:AD:BE:EF:00:01",
         "DEADBEEF0001"},
        {"software loopback type skipped", {{1, 24, "lo", "10.1.1.1", {1, 2, 3, 4, 5, 6}}, good_b},
         "DE:AD:BE:EF:00:01", "DEADBEEF0001"},
        {"Loopback description skipped",
         {{1, 6, "Software Loopback Interface", "10.1.1.1", {1, 2, 3, 4, 5, 6}}, good_b}, "DE:AD:BE:EF:00:01",
         "DEADBEEF0001"},
        {"127.0.0.1 skipped", {{1, 6, "eth", "127.0.0.1", {1, 2, 3, 4, 5, 6}}, good_b}, "DE:AD:BE:EF:00:01",
         "DEADBEEF0001"},
        {"none usable", {{1, 6, "eth", "192.168.1.9", {}}}, "", ""},
        {"empty list", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_list list(c.adapters);
        // A non-empty start value shows that the output is overwritten even when no adapter
        // qualifies: for the empty list "stale" must become "".
        std::string out = "stale";
        EXPECT_EQ(get_mac_address_in(list.head(), out, true), *c.colons != 0);
        EXPECT_EQ(out, c.colons);
        // Set again, since the first call has already replaced the value and its result could hide
        // a second call that writes nothing.
        out = "stale";
        EXPECT_EQ(get_mac_address_in(list.head(), out, false), *c.plain != 0);
        EXPECT_EQ(out, c.plain);
    }
}

}  // namespace
