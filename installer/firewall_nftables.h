// The firewall rules the installer adds, written also as nftables accept
// rules when it runs in a network namespace of its own (a test's): table
// "inet vantor_installer", chain "input", one rule per added rule with the
// rule's name as comment. Only with VANTOR_FIREWALL_NFTABLES=1, and never in
// a namespace with any interface but loopback, so the machine's own
// firewall is never touched. nft is started with an argument vector, never through a shell.
#pragma once

#include "installer/firewall_rules.h"

#include <string>
#include <vector>

inline constexpr const char* kNftablesTable = "vantor_installer";

// The knob is set and this process's network namespace has no interface but loopback.
bool NftablesMirrorEnabled();
// The nft argument vectors (without "nft") that add the rule; empty when the
// ports are not a list of ports and port ranges.
std::vector<std::vector<std::string>> NftablesCommands(const std::string& ruleName, FirewallProtocol protocol,
                                                       const std::string& ports);
// Runs them; true when nft accepted every one.
bool AddNftablesRule(const std::string& ruleName, FirewallProtocol protocol, const std::string& ports);
