/*
 * Keeps firewall rules as lines of nine tab-separated fields in a text file and answers whether a
 * program already has a matching allow rule. An add escapes the fields, joins the new line to the
 * old content and replaces the file; a lookup reads the file again, splits and unescapes each line
 * and compares program, protocol and ports. Lookups and AddFirewallException need a process-wide
 * object to be created first, whose ready flag says whether the store's folder could be had. The
 * functions that handle the whole product rule set create and destroy that object themselves.
 */
#include "installer/firewall_rules.h"

#include "compat/kernel/unique_fd.h"
#include "compat/paths/paths.h"
#include "compat/process/file_lock.h"
#include "installer/firewall_nftables.h"
#include "installer/install_log.h"
#include "installer/process_tools.h"
#include "installer/system_version.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The firewall's "policy" here is the rule store; the instance knows it
// from its creation to its destruction.
class CTarnFirewallUtil {
public:
    // Readiness is settled once, here. FirewallStorePath also creates the folders, and when it
    // answers an empty path the object stays not ready until it is destroyed and made anew.
    CTarnFirewallUtil() : policy_(FirewallStorePath()) {
        ready_ = !policy_.empty();
        if (!ready_) {
            InstallLogLine(InstallLogLevel::Error) << "[CTarnFirewallUtil::CTarnFirewallUtil] CoCreateInstance failed: "
                                                   << static_cast<long long>(0x80004005);
        }
    }
    bool Ready() const { return ready_; }
    bool HasPolicy() const { return !policy_.empty(); }

private:
    std::string policy_;
    bool ready_ = false;
};

// The one instance of the process, between CreateFirewallUtil and DestroyFirewallUtil.
std::unique_ptr<CTarnFirewallUtil>& FirewallUtil() {
    static std::unique_ptr<CTarnFirewallUtil> instance;
    return instance;
}

bool FirewallUtilReady() { return FirewallUtil() != nullptr && FirewallUtil()->Ready(); }

// Tabs and line breaks separate fields and rules in the store, so they are written as % and two
// hex digits. The % is escaped too, or Unescape could not tell it apart: a tab becomes %09, and
// the literal text %09 becomes %2509. The four buffer bytes hold the %, two digits and the closing
// zero.
std::string Escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned char>(c));
            out += buffer;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Decodes in one pass and steps over the digits it has used, so %2509 gives the text %09 and not a
// tab. A % without two upper-case hex digits after it is kept as it stands.
std::string Unescape(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && nibble(text[i + 1]) >= 0 && nibble(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(nibble(text[i + 1]) * 16 + nibble(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Splits before it unescapes, so an escaped tab inside a field is not taken for a separator. Empty
// fields are kept, so a rule without ports still gives nine.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(Unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

std::string Folder() {
    const std::string config = compat::config_folder();
    if (config.empty()) return {};
    if (compat::create_folder_chain(config + "/vantor", 0700) != 0) return {};
    return compat::private_folder(config + "/vantor", "firewall");
}

std::string ReadAll(int fd) {
    std::string content;
    char buffer[65536];
    // pread leaves the file position alone, so the offset is moved on by the bytes really read. An
    // interrupted read is repeated at the same offset.
    for (off_t offset = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return content;
}

std::vector<FirewallRule> Parse(const std::string& content) {
    std::vector<FirewallRule> rules;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = SplitTabs(line);
        // The count must match the line AddFirewallRule builds; with a field added there, lines
        // already stored would be passed over here. A skipped line stays in the file, because an
        // add copies the old text without parsing it.
        if (f.size() != 9) continue;
        FirewallRule r;
        r.name = f[0];
        r.grouping = f[1];
        r.description = f[2];
        r.action = std::atoi(f[3].c_str());
        r.program = f[4];
        r.protocol = std::atoi(f[5].c_str());
        r.localPorts = f[6];
        r.profiles = static_cast<uint32_t>(std::strtoul(f[7].c_str(), nullptr, 10));
        r.enabled = f[8] == "1";
        rules.push_back(std::move(r));
    }
    return rules;
}

// Turns backslashes into slashes and folds runs of them, so C:\app\\x.exe becomes C:/app/x.exe.
// Letter case and dot segments are left alone, so paths that differ in those do not match.
std::string NormalisedProgram(std::string_view path) {
    std::string out;
    for (char c : path) {
        const char d = c == '\\' ? '/' : c;
        if (d == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(d);
    }
    return out;
}

// These numbers are what the store holds: the IP protocol numbers of TCP and UDP, and 256 for a
// rule that covers any protocol. HasFirewallRule tests for the same three.
int ProtocolNumber(FirewallProtocol protocol) {
    switch (protocol) {
    case FirewallProtocol::Tcp: return 6;
    case FirewallProtocol::Udp: return 17;
    default: return 256;
    }
}

}  // namespace

std::string FirewallStorePath() {
    const std::string folder = Folder();
    return folder.empty() ? std::string() : folder + "/rules";
}

std::vector<FirewallRule> ReadFirewallRules() {
    const std::string path = FirewallStorePath();
    if (path.empty()) return {};
    // The lock is on a file beside the store, since an add replaces the store by a rename and a
    // lock on the old file would not cover the new one.
    compat::file_lock lock(path + ".lock", compat::lock_kind::shared);
    compat::unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd.valid() ? Parse(ReadAll(fd.get())) : std::vector<FirewallRule>{};
}

std::string FirewallProgramPath(std::string_view binHome, std::string_view program) {
    std::string path(binHome);
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return NormalisedProgram(path + "/" + std::string(program));
}

bool CreateFirewallUtil() {
    // An existing object is kept even when it is not ready, so another try at the store needs
    // DestroyFirewallUtil first.
    if (!FirewallUtil()) FirewallUtil() = std::make_unique<CTarnFirewallUtil>();
    return FirewallUtil()->Ready();
}

void DestroyFirewallUtil() { FirewallUtil().reset(); }

int32_t AddFirewallRule(const std::string& program, const std::string& ruleName, FirewallProtocol protocol,
                        const std::string& ports) {
    // Checked before the store is touched. The code is logged through uint32_t so that it prints
    // as 2147942405 and not as a negative number.
    if (!IsRunningAsAdmin()) {
        InstallLogLine(InstallLogLevel::Error)
            << "[AddFirewallRule] Add rule failed:"
            << static_cast<long long>(static_cast<uint32_t>(firewall_result::access_denied));
        return firewall_result::access_denied;
    }
    const std::string path = FirewallStorePath();
    // Held from reading the old content to the rename, so that two installers adding at once
    // cannot each start from the same content and lose one of the rules.
    compat::file_lock lock(path + ".lock", compat::lock_kind::exclusive);
    if (path.empty() || !lock.locked()) {
        InstallLogLine(InstallLogLevel::Error)
            << "[AddFirewallRule] Failed to retrieve firewall rules collection :"
            << static_cast<long long>(static_cast<uint32_t>(firewall_result::failed));
        return firewall_result::failed;
    }
    FirewallRule r;
    r.name = ruleName;
    r.grouping = "Fenwick Meetings";
    r.description = "Allow network traffic for Fenwick Meetings";
    r.program = NormalisedProgram(program);
    r.protocol = ProtocolNumber(protocol);
    if (protocol != FirewallProtocol::Any) r.localPorts = ports;
    // The order of the fields is the order Parse reads them in; the fixed 1 after the description
    // is the allow action and the last 1 means enabled. An equal rule is not looked for, so adding
    // twice stores two lines.
    const std::string line = Escape(r.name) + "\t" + Escape(r.grouping) + "\t" + Escape(r.description) + "\t1\t" +
                             Escape(r.program) + "\t" + std::to_string(r.protocol) + "\t" + Escape(r.localPorts) +
                             "\t" + std::to_string(r.profiles) + "\t1\n";
    // The whole store is written anew and renamed over the old one, so a
    // reader never sees half a rule.
    compat::unique_fd in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const std::string content = (in.valid() ? ReadAll(in.get()) : std::string()) + line;
    const std::string temp = path + ".new";
    // A file left by an add that was cut short would make the O_EXCL open below fail.
    unlink(temp.c_str());
    compat::unique_fd out(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The order matters: the content is written in full and synced before the rename gives it the
    // store's name. When a step fails the old store is still in place and the temporary file is
    // removed.
    if (!out.valid() || write(out.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        fsync(out.get()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        InstallLogLine(InstallLogLevel::Error) << "[AddFirewallRule] Add rule failed:" << static_cast<long long>(errno);
        return firewall_result::failed;
    }
    InstallLogLine(InstallLogLevel::Info)
        << "[AddFirewallRule] Successfully added firewall rule !" << firewall_result::ok;
    // Runs after the rule is stored, and its result does not change the answer.
    if (NftablesMirrorEnabled()) AddNftablesRule(ruleName, protocol, ports);
    return firewall_result::ok;
}

bool AddFirewallException(const std::string& program, const std::string& ruleName, FirewallProtocol protocol,
                          const std::string& ports) {
    if (!FirewallUtilReady()) return false;
    // Both failure codes have the top bit set and so are negative as int32_t; ok is 0.
    return AddFirewallRule(program, ruleName, protocol, ports) >= 0;
}

// The rule's name plays no part in the match. A stored rule for any protocol satisfies every
// request for that program, whatever the ports.
bool HasFirewallRule(const std::string& program, FirewallProtocol protocol, const std::string& ports) {
    if (!FirewallUtilReady() || !FirewallUtil()->HasPolicy()) return false;
    const std::string wanted = NormalisedProgram(program);
    for (const FirewallRule& r : ReadFirewallRules()) {
        if (r.program != wanted || r.action != 1 || !r.enabled) continue;
        if (r.protocol == 256) return true;
        if ((r.protocol == 6 && protocol == FirewallProtocol::Tcp) ||
            (r.protocol == 17 && protocol == FirewallProtocol::Udp)) {
            // Ports are compared as text, not as ranges: a stored 5353,7200-17210,8889 does not
            // satisfy a request for 7200-17210, nor does the same list in another order.
            if (r.localPorts == ports) return true;
        } else if (protocol == FirewallProtocol::Any && (r.protocol == 6 || r.protocol == 17)) {
            return true;
        }
    }
    return false;
}

FirewallCheck CheckProductFirewallRules(std::string_view binHome) {
    if (!CreateFirewallUtil()) {
        DestroyFirewallUtil();
        return FirewallCheck::unavailable;
    }
    FirewallCheck result = FirewallCheck::complete;
    for (const ProductRule& rule : kProductRules) {
        if (!HasFirewallRule(FirewallProgramPath(binHome, rule.program), rule.protocol, rule.ports)) {
            result = FirewallCheck::missing;
            break;
        }
    }
    // Also drops an object the caller had created before, so a caller that goes on with single
    // lookups must create it again.
    DestroyFirewallUtil();
    return result;
}

bool HasProductFirewallRules(std::string_view binHome) {
    return CheckProductFirewallRules(binHome) == FirewallCheck::complete;
}

bool AddFirewallRules(const std::string& client, const std::string& host) {
    if (IsPreVistaWindows()) return true;
    if (!CreateFirewallUtil()) {
        DestroyFirewallUtil();
        return false;
    }
    bool all = true;
    for (const ProductRule& rule : kProductRules) {
        // Compared through string_view because rule.program is a char pointer, and == on two
        // pointers would compare addresses.
        const std::string& program = std::string_view(rule.program) == "KestrelMeet.exe" ? client : host;
        // The call stands left of && so that the remaining rules are still tried after one has
        // failed; the other way round the first failure would skip them.
        all = AddFirewallException(program, rule.name, rule.protocol, rule.ports) && all;
    }
    DestroyFirewallUtil();
    return all;
}

bool AddFirewallRules(std::string_view binHome) {
    return AddFirewallRules(FirewallProgramPath(binHome, "KestrelMeet.exe"),
                            FirewallProgramPath(binHome, "vantor.exe"));
}

uint32_t LaunchAddFirewallExceptionInstaller(const std::string& installerPath, std::string_view binHome) {
    if (installerPath.empty()) return 0;
    // Trailing slashes are cut but a lone / is kept, so the root folder does not turn into an
    // empty argument.
    std::string folder(binHome);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The folder the rules name exists before the elevated copy is asked.
    if (!folder.empty()) compat::create_folder_chain(folder, 0755);
    const uint32_t pid = LaunchElevated(installerPath, {"/addfwexception", "--bin_home=" + folder});
    if (pid == 0) {
        InstallLogLine(InstallLogLevel::Error)
            << "[::LaunchAddFirewallExceptionInstaller] Failed to execute for:" << static_cast<long long>(errno);
    }
    return pid;
}
