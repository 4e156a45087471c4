// The real installer traced with strace: an install and an uninstall make no
// successful change to the file system outside the test's root (its per-user
// folders, the package folder and the private runtime folder). The trace is
// read by Python, independently of the installer's own path policy.
#include "tests/installer/end_to_end_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace installer_e2e;

// Prints every successful file-system change whose path lies outside argv[2]:
// reads the per-thread trace files argv[1].<tid> of `strace -ff -y`.
const char* kOutsideChanges = R"py(
import glob, os, re, sys
prefix, root = sys.argv[1], os.path.realpath(sys.argv[2])
allowed_devices = {'/dev/null', '/dev/tty'}
write_flags = ('O_WRONLY', 'O_RDWR', 'O_CREAT', 'O_TRUNC')
path_calls = {'mkdir', 'mkdirat', 'unlink', 'unlinkat', 'rmdir', 'rename', 'renameat', 'renameat2', 'link',
              'linkat', 'chmod', 'fchmodat', 'fchmodat2', 'chown', 'lchown', 'fchownat', 'truncate', 'mknod',
              'mknodat', 'setxattr', 'lsetxattr', 'removexattr', 'lremovexattr', 'utimes', 'utime',
              'futimesat', 'utimensat'}
string = r'"((?:[^"\\]|\\.)*)"'
def unescape(s):
    return s.encode('latin-1').decode('unicode_escape').encode('latin-1').decode('utf-8', 'replace')
def resolve(dirfd, name):
    if name.startswith('/'):
        return os.path.normpath(name)
    if dirfd is None:
        return '<relative:' + name + '>'
    return os.path.normpath(os.path.join(dirfd, name))
def outside(p):
    return not (p == root or p.startswith(root + '/')) and p not in allowed_devices
bad = []
count = 0
for trace in sorted(glob.glob(prefix + '.*')):
    for line in open(trace, encoding='latin-1'):
        m = re.match(r'(\w+)\((.*)\) += (-?\d+)(?:<([^>]*)>)?', line.strip())
        if not m:
            continue
        call, args, result, result_path = m.group(1), m.group(2), int(m.group(3)), m.group(4)
        if result < 0:
            continue
        if call in ('open', 'openat', 'openat2', 'creat'):
            if call != 'creat' and not any(f in args for f in write_flags):
                continue
            count += 1
            if result_path is None or outside(result_path):
                bad.append(line.strip())
            continue
        if call == 'symlink' or call == 'symlinkat':
            # The target is content; the link's own path is what changes.
            strings = re.findall(string, args)
            fds = re.findall(r'(\d+|AT_FDCWD)<([^>]*)>', args)
            link = unescape(strings[-1]) if strings else ''
            p = resolve(fds[-1][1] if fds else None, link)
            count += 1
            if outside(p):
                bad.append(line.strip())
            continue
        if call not in path_calls:
            continue
        count += 1
        # Pairs of (dirfd, "name") or plain "name"s.
        pos = 0
        last_dir = None
        for token in re.finditer(r'(?:\d+|AT_FDCWD)<([^>]*)>|AT_FDCWD|' + string, args):
            if token.group(1) is not None:
                last_dir = token.group(1)
            elif token.group(0) == 'AT_FDCWD':
                last_dir = None
            else:
                p = resolve(last_dir, unescape(token.group(2)))
                if outside(p):
                    bad.append(line.strip())
                last_dir = None
print('changes', count)
for b in bad:
    print('outside', b)
)py";

class StraceRun : public EndToEnd {
protected:
    // Runs `install args` under strace; answers the Python report.
    std::string Traced(const std::vector<std::string>& args) {
        const std::string prefix = base + "/../" + base.substr(base.rfind('/') + 1) + ".trace";
        std::vector<std::string> strace{"strace", "-f", "-ff", "-y", "-qq", "-e", "trace=%file", "-o", prefix,
                                        base + "/setup/install"};
        strace.insert(strace.end(), args.begin(), args.end());
        test_support::spawn_options options;
        options.out = test_support::stream::inherit;
        options.env = env;
        test_support::child_process child(strace, options);
        EXPECT_EQ(child.wait(), 0);
        const auto report = test_support::run_python(kOutsideChanges, {prefix, base});
        EXPECT_EQ(report.status, 0) << report.err;
        test_support::run_program({"sh", "-c", "rm -f '" + prefix + "'.*"});
        return report.out;
    }
};

}  // namespace

TEST_F(StraceRun, InstallAndUninstallChangeNothingOutsideTheirRoots) {
    if (test_support::run_program({"strace", "-V"}).status != 0) GTEST_SKIP() << "no strace";
    const std::string install = Traced({"/silent"});
    EXPECT_TRUE(Exists(base + "/data/KTXMeetings/bin/KestrelMeet.exe"));
    EXPECT_EQ(install.find("outside"), std::string::npos) << install;
    // The trace saw the install's writes (the check is not empty).
    const size_t changes = std::stoul(install.substr(install.find("changes ") + 8));
    EXPECT_GT(changes, 20u) << install;

    const std::string uninstall = Traced({"/uninstall", "/silent"});
    EXPECT_FALSE(Exists(base + "/data/KTXMeetings/bin/KestrelMeet.exe"));
    EXPECT_EQ(uninstall.find("outside"), std::string::npos) << uninstall;
}
