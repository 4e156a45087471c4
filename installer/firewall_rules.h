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

// Result codes of writing one rule, as the system's firewall answers them.
namespace firewall_result {
inline constexpr int32_t ok = 0;
inline constexpr int32_t access_denied = static_cast<int32_t>(0x80070005u);
inline constexpr int32_t failed = static_cast<int32_t>(0x80004005u);
}  // namespace firewall_result

// The process's firewall object (CTarnFirewallUtil), created on demand: the
// ready flag of the existing one, or of a new one (ready when the rule store
// can be had). Destroy forgets it; the lookup and the add then answer false.
bool CreateFirewallUtil();
void DestroyFirewallUtil();
// Writes one allow rule (only the elevated copy may); a firewall_result code.
int32_t AddFirewallRule(const std::string& program, const std::string& ruleName, FirewallProtocol protocol,
                        const std::string& ports);
// False without a ready store; otherwise whether AddFirewallRule succeeded.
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

// What the installer finds of the product's rules: no store to ask (the
// installer then asks for nothing), all three, or one missing.
enum class FirewallCheck { unavailable, complete, missing };
// Looks the three up in order, stopping at the first that is missing.
FirewallCheck CheckProductFirewallRules(std::string_view binHome);
// All three present for the programs of `binHome`.
bool HasProductFirewallRules(std::string_view binHome);
// Adds the three for these programs (the client's rule, then the host's two),
// in order; true when all three were added.
bool AddFirewallRules(const std::string& client, const std::string& host);
// The same for the programs of `binHome` (the elevated copy's command).
bool AddFirewallRules(std::string_view binHome);
// Starts the elevated copy of the installer at `installerPath` with
// "/addfwexception" and the program folder, which is created first when it
// does not exist yet. The copy's process id, or 0 (logged) when the path is
// empty, elevation is refused or the start fails.
uint32_t LaunchAddFirewallExceptionInstaller(const std::string& installerPath, std::string_view binHome);
