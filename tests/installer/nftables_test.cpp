// The installer's firewall rules as nftables rules: run in a network namespace
// this test creates, `install /silent` leaves one accept rule per product rule
// in table inet vantor_installer (read back with `nft -j` and Python's json);
// in the machine's own namespace the knob changes nothing.
#include "installer/firewall_nftables.h"
#include "tests/installer/end_to_end_fixture.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace installer_e2e;

// One line per rule: protocol, the sorted port items, the comment.
const char* kRules = R"py(
import json, sys
doc = json.load(open(sys.argv[1]))
out = []
def items(right):
    if isinstance(right, dict) and 'set' in right:
        right = right['set']
    if not isinstance(right, list):
        right = [right]
    spans = []
    for r in right:
        if isinstance(r, dict) and 'range' in r:
            spans.append(tuple(r['range']))
        else:
            spans.append((int(r), int(r)))
    return ','.join('%d-%d' % s if s[0] != s[1] else '%d' % s[0] for s in sorted(spans))
for entry in doc['nftables']:
    rule = entry.get('rule')
    if not rule:
        continue
    proto, ports, verdict = '?', '', ''
    for e in rule['expr']:
        if 'match' in e:
            left = e['match']['left']
            if 'payload' in left:
                proto, ports = left['payload']['protocol'], items(e['match']['right'])
        if 'accept' in e:
            verdict = 'accept'
    out.append('%s %s %s %s' % (proto, ports, verdict, rule.get('comment', '')))
print('\n'.join(sorted(out)))
)py";

}  // namespace

TEST(InstallerNftables, CommandsAreArgumentVectorsOfCheckedPorts) {
    const auto commands = NftablesCommands("KTX Meetings", FirewallProtocol::Udp, "7200-17210");
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], (std::vector<std::string>{"add", "table", "inet", "vantor_installer"}));
    EXPECT_EQ(commands[2], (std::vector<std::string>{"add", "rule", "inet", "vantor_installer", "input", "udp",
                                                     "dport", "{", "7200-17210", "}", "accept", "comment",
                                                     "\"KTX Meetings\""}));
    for (const char* bad : {"", "80; flush ruleset", "1-2-3", "0", "65536", "7000,", "a", "123456"}) {
        EXPECT_TRUE(NftablesCommands("r", FirewallProtocol::Tcp, bad).empty()) << bad;
    }
    // A name nft would read as syntax goes without a comment.
    const auto odd = NftablesCommands("x\" accept; flush ruleset; \"", FirewallProtocol::Tcp, "80");
    ASSERT_EQ(odd.size(), 3u);
    EXPECT_EQ(odd[2].back(), "accept");
}

// The whole installer run with its firewall rules applied in a network namespace.
class NftablesEndToEnd : public EndToEnd {};

TEST_F(NftablesEndToEnd, FirewallRulesBecomeNftablesRulesInATestNamespace) {
    if (geteuid() != 0) VANTOR_SKIP_OR_FAIL() << "a network namespace needs root";
    if (access("/usr/sbin/nft", X_OK) != 0) VANTOR_SKIP_OR_FAIL() << "no nft";
    if (test_support::run_program({"/usr/bin/unshare", "-n", "true"}).status != 0) {
        VANTOR_SKIP_OR_FAIL() << "no network namespace here";
    }
    const std::string json = base + "/nft.json";
    // Not silent: the firewall step runs (through the elevated copy).
    const std::string script = "'" + base + "/setup/install' && /usr/sbin/nft -j list table inet " +
                               "vantor_installer > '" + json + "'";
    ASSERT_EQ(Run("/usr/bin/unshare", {"-n", "sh", "-c", script}, {"VANTOR_FIREWALL_NFTABLES=1"}), 0)
        << read_text_file(base + "/data/KTXMeetings/installer.txt");
    const auto rules = test_support::run_python(kRules, {json});
    ASSERT_EQ(rules.status, 0) << rules.err;
    // nft merges the ports that lie in a range (8888 and 8889 are in 7200-17210).
    EXPECT_EQ(rules.out,
              "tcp 5000,7000,7100,7200-17210,50000 accept Vantor service for KTX Meetings\n"
              "udp 5353,7200-17210 accept Vantor service for KTX Meetings\n"
              "udp 7200-17210 accept KTX Meetings\n");

    // In this process's namespace the knob writes nothing.
    setenv("VANTOR_FIREWALL_NFTABLES", "1", 1);
    const bool mirrored = NftablesMirrorEnabled();
    unsetenv("VANTOR_FIREWALL_NFTABLES");
    ASSERT_FALSE(mirrored);
    unlink(json.c_str());
    ASSERT_EQ(Run(base + "/setup/install", {"/uninstall", "/silent"}), 0);
    unlink(FirewallStorePath().c_str());
    ASSERT_EQ(Run(base + "/setup/install", {}, {"VANTOR_FIREWALL_NFTABLES=1"}), 0);
    EXPECT_EQ(ReadFirewallRules().size(), 3u);
    const auto tables = test_support::run_program({"/usr/sbin/nft", "list", "tables"});
    EXPECT_EQ(tables.out.find("vantor_installer"), std::string::npos) << tables.out;
}
