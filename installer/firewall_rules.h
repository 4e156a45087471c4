// Firewall rules. The system's firewall has no counterpart here: the rules are
// kept in a recorded store of our own, $XDG_CONFIG_HOME/vantor/firewall/rules
// (mode 0600 in a private folder, one rule a line, fields escaped), with the
// lookup and add semantics the installer relies on. Adding needs the elevated
// copy of the installer (see process_tools.h): in another process the add is
// refused.
//
// Program paths go through one builder (FirewallProgramPath) and are compared
// normalised, so the rule the elevated copy adds is the rule the installer
// looks up.
//
// Used on one thread at a time; the store file is locked while it is read or changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class FirewallProtocol : int32_t { Tcp = 0, Udp = 1, Any = 2 };

struct FirewallRule {
    std::string name;
    std::string grouping;
    std::string description;
    int32_t action = 1;     // allow
    std::string program;
    int32_t protocol = 6;   // 6, 17 or 256
    std::string localPorts; // empty for protocol 256
    uint32_t profiles = 0x7FFFFFFF;
    bool enabled = true;
};

// The store's file ("" without a configuration folder).
std::string FirewallStorePath();
std::vector<FirewallRule> ReadFirewallRules();

// `binHome` + separator + program name, with one separator and '/' only.
std::string FirewallProgramPath(std::string_view binHome, std::string_view program);

bool CreateFirewallUtil();
void DestroyFirewallUtil();
bool AddFirewallException(const std::string& program, const std::string& ruleName, FirewallProtocol protocol,
                          const std::string& ports);
bool HasFirewallRule(const std::string& program, FirewallProtocol protocol, const std::string& ports);

// The product's three rules, in order: meeting client UDP, sharing host TCP, sharing host UDP.
struct ProductRule {
    const char* program;
    const char* name;
    FirewallProtocol protocol;
    const char* ports;
};
inline constexpr ProductRule kProductRules[] = {
    {"KestrelMeet.exe", "KTX Meetings", FirewallProtocol::Udp, "7200-17210"},
    {"vantor.exe", "Vantor service for KTX Meetings", FirewallProtocol::Tcp, "5000,7000,7100,50000,7200-17210,8888"},
    {"vantor.exe", "Vantor service for KTX Meetings", FirewallProtocol::Udp, "5353,7200-17210,8889"},
};

// All three present for the programs of `binHome`.
bool HasProductFirewallRules(std::string_view binHome);
// Adds the three (the elevated copy); true when all three were added.
bool AddFirewallRules(std::string_view binHome);
