// The real installer traced with strace: an install and an uninstall make no
// successful change to the file system outside the test's root (its per-user
// folders, the package folder and the private runtime folder). The trace is
// read by Python, independently of the installer's own path policy.
#include "tests/installer/end_to_end_fixture.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cstdio>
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
    if (test_support::run_program({"strace", "-V"}).status != 0) VANTOR_SKIP_OR_FAIL() << "no strace";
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

namespace {

// Reads the per-thread traces (argv[1].<tid>, `strace -ff -y -ttt -s 64`) of
// an upgrade and checks the journal's flush order, printing "bad ..." lines:
//   - a file is moved aside (renamed to a ".ktxbak-" backup) only while every
//     journal record written so far has been flushed (fdatasync/fsync);
//   - the commit record is written after a syncfs that follows the last
//     write to an installed file, and is flushed before any backup is deleted.
// Prints the numbers of records, record flushes and backups seen.
const char* kFlushOrder = R"py(
import glob, re, sys
prefix, journal_name = sys.argv[1], 'install.journal'
events = []
for trace in glob.glob(prefix + '.*'):
    for line in open(trace, encoding='latin-1'):
        m = re.match(r'(\d+\.\d+) (\w+)\((.*)\) += (-?\d+)', line.strip())
        if m and int(m.group(4)) >= 0:
            events.append((float(m.group(1)), m.group(2), m.group(3)))
events.sort(key=lambda e: e[0])
dirty = False
records = flushes = backups = 0
last_installed_write = None
synced_after_write = False
commit_seen = commit_flushed = False
for _, call, args in events:
    first = args.split(',', 1)[0]
    on_journal = first.endswith(journal_name + '>')
    if call == 'write' and on_journal:
        records += 1
        dirty = True
        if ' C - - -' in args:
            commit_seen = True
            if not synced_after_write:
                print('bad commit record before a syncfs after the last installed write')
    elif call == 'write' and '/data/' in first and 'installer.txt' not in first:
        synced_after_write = False
    elif call in ('fdatasync', 'fsync') and on_journal:
        flushes += 1
        dirty = False
        if commit_seen:
            commit_flushed = True
    elif call == 'syncfs':
        synced_after_write = True
    elif call in ('rename', 'renameat', 'renameat2'):
        names = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
        if len(names) == 2 and '.ktxbak-' in names[1] and '.ktxbak-' not in names[0]:
            backups += 1
            if dirty:
                print('bad backup move before the journal was flushed:', args[:160])
    elif call in ('unlink', 'unlinkat') and '.ktxbak-' in args and commit_seen and not commit_flushed:
        print('bad backup deleted before the commit record was flushed')
print('records', records, 'flushes', flushes, 'backups', backups, 'commit', int(commit_seen))
)py";

}  // namespace

TEST_F(StraceRun, JournalIsFlushedBeforeOldFilesMoveAndBeforeTheCommit) {
    if (test_support::run_program({"strace", "-V"}).status != 0) VANTOR_SKIP_OR_FAIL() << "no strace";
    ASSERT_EQ(Run(base + "/setup/install", {"/silent"}), 0);
    WriteFile(base + "/tree/tnChatApp.dll", "content of tnChatApp.dll, version 2");
    Repack();
    const std::string prefix = base + "/../" + base.substr(base.rfind('/') + 1) + ".flush";
    test_support::spawn_options options;
    options.out = test_support::stream::inherit;
    options.env = env;
    test_support::child_process child({"strace", "-f", "-ff", "-y", "-qq", "-ttt", "-s", "64", "-e",
                                       "trace=write,fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat",
                                       "-o", prefix, base + "/setup/install", "/silent"},
                                      options);
    ASSERT_EQ(child.wait(), 0);
    const auto report = test_support::run_python(kFlushOrder, {prefix});
    test_support::run_program({"sh", "-c", "rm -f '" + prefix + "'.*"});
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.out.find("bad"), std::string::npos) << report.out;
    int records = 0, flushes = 0, backups = 0, commit = 0;
    ASSERT_EQ(std::sscanf(report.out.c_str(), "records %d flushes %d backups %d commit %d", &records, &flushes,
                          &backups, &commit),
              4)
        << report.out;
    EXPECT_EQ(commit, 1);
    EXPECT_GT(backups, 0);
    // New entries share their flushes: fewer flushes than records.
    EXPECT_LT(flushes, records) << report.out;
}
