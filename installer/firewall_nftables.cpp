/*
 * Composes nft command lines for a rule that accepts incoming traffic and runs them.
 * AddNftablesRule finds the program, has NftablesCommands build the table, chain and rule
 * commands, and runs them in that order, since each needs the one before; the first failure ends
 * the run, and commands already carried out stay in effect. NftablesMirrorEnabled is a separate
 * question that AddNftablesRule does not ask itself.
 */
#include "installer/firewall_nftables.h"

#include "installer/install_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Accepts ports and ranges from 1 to 65535 separated by commas, without blanks: "80,8000-8010" is
// checked as 80, 8000 and 8010.
bool ValidPortList(const std::string& ports) {
    if (ports.empty()) return false;
    size_t start = 0;
    // The `<=` matters: after "80," start equals the size, and the empty last item is examined and
    // refused.
    while (start <= ports.size()) {
        size_t end = ports.find(',', start);
        if (end == std::string::npos) end = ports.size();
        const std::string item = ports.substr(start, end - start);
        const size_t dash = item.find('-');
        auto port = [](const std::string& p) {
            // At most five characters, all digits, keeps signs and blanks away from strtol and its
            // result in range.
            if (p.empty() || p.size() > 5) return false;
            for (char c : p) {
                if (c < '0' || c > '9') return false;
            }
            const long v = std::strtol(p.c_str(), nullptr, 10);
            return v >= 1 && v <= 65535;
        };
        if (dash == std::string::npos ? !port(item) : !(port(item.substr(0, dash)) && port(item.substr(dash + 1)))) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The network interfaces of this process's namespace, from /proc/self/net/dev.
std::vector<std::string> NetworkInterfaces() {
    std::vector<std::string> names;
    FILE* f = std::fopen("/proc/self/net/dev", "re");
    // "?" is not "lo", so a list that cannot be read makes NftablesMirrorEnabled answer no.
    if (f == nullptr) return {"?"};
    char line[512];
    int row = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (++row <= 2) continue;  // the two heading lines
        const char* colon = std::strchr(line, ':');
        if (colon == nullptr) continue;
        const char* start = line;
        while (*start == ' ') ++start;
        // The name ends at the colon and is padded on the left: "    lo: 0" gives "lo".
        names.emplace_back(start, static_cast<size_t>(colon - start));
    }
    std::fclose(f);
    return names;
}

std::string NftProgram() {
    // Fixed absolute paths, the first executable one winning; PATH plays no part.
    for (const char* candidate : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

bool RunNft(const std::string& program, const std::vector<std::string>& args) {
    // The array borrows its pointers from `program` and `args`, which outlive the spawn. No shell
    // is involved, so each element reaches nft as one argument.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // A signal may interrupt the wait; giving up then would leave the child unreaped and its
    // result unknown.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A child ended by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool NftablesMirrorEnabled() {
    const char* knob = std::getenv("VANTOR_FIREWALL_NFTABLES");
    if (knob == nullptr || std::strcmp(knob, "1") != 0) return false;
    // Only a namespace with nothing but loopback: one a test made for itself.
    for (const std::string& name : NetworkInterfaces()) {
        if (name != "lo") return false;
    }
    return true;
}

std::vector<std::vector<std::string>> NftablesCommands(const std::string& ruleName, FirewallProtocol protocol,
                                                       const std::string& ports) {
    std::vector<std::string> rule{"add", "rule", "inet", kNftablesTable, "input"};
    if (protocol == FirewallProtocol::Any) {
        rule.insert(rule.end(), {"meta", "l4proto", "{", "tcp,", "udp", "}"});
    } else {
        // An empty result tells AddNftablesRule to fail before running anything. For Any the ports
        // are ignored and not checked.
        if (!ValidPortList(ports)) return {};
        rule.push_back(protocol == FirewallProtocol::Tcp ? "tcp" : "udp");
        rule.insert(rule.end(), {"dport", "{", ports, "}"});
    }
    rule.push_back("accept");
    // nft joins its arguments and parses them as one text, so a quote or a brace in the name could
    // change the rule. A name that does not qualify costs only the comment; the rule is still
    // added.
    const bool plainName = !ruleName.empty() && ruleName.size() <= 100 &&
                           ruleName.find_first_of("\"\\\n;{}") == std::string::npos;
    if (plainName) rule.insert(rule.end(), {"comment", "\"" + ruleName + "\""});
    // Adding a table or chain that already exists is no error for nft, so the first two commands
    // can be repeated for every rule.
    return {
        {"add", "table", "inet", kNftablesTable},
        {"add", "chain", "inet", kNftablesTable, "input", "{", "type", "filter", "hook", "input", "priority", "0", ";",
         "policy", "accept", ";", "}"},
        rule,
    };
}

bool AddNftablesRule(const std::string& ruleName, FirewallProtocol protocol, const std::string& ports) {
    const std::string nft = NftProgram();
    const auto commands = NftablesCommands(ruleName, protocol, ports);
    if (nft.empty() || commands.empty()) return false;
    for (const auto& args : commands) {
        if (!RunNft(nft, args)) {
            InstallLogLine(InstallLogLevel::Error) << "[AddFirewallRule] nft refused the rule:" << ruleName;
            return false;
        }
    }
    return true;
}
