// The peer launcher's watch on the peer's end and the sibling launcher, with
// small shell peers written into a temporary folder.
#include "as/vantor/app/rpc_object_proxy.h"
#include "tests/as/vantor/app/host_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

class PeerFolder : public host_test::temp_home {
protected:
    std::string script(const std::string& name, const std::string& body) {
        std::string path = root_ + "/" + name;
        host_test::write_file(path, "#!/bin/bash\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
};

compat::rpc::context_handle some_context() {
    compat::rpc::context_handle handle;
    handle.id[0] = 7;
    return handle;
}

// The peer's arguments: -event fd -pid p -evtname n -exitevent fd -exitevtname n.
constexpr const char* set_start = R"(printf x >&"$2")";
// The event descriptors do not block: the peer waits for readability.
constexpr const char* wait_exit_event =
    R"(exec python3 -c 'import select, sys; select.select([int(sys.argv[1])], [], [])' "$8")";

struct peer_case {
    const char* name;
    std::string body;
    int launch_result;
    bool end_first;  // the launcher ends the launch before the peer leaves
    bool contexts_forgotten;
};

TEST_F(PeerFolder, ThePeersEndForgetsAttachedContextsOnlyOnceConnected) {
    const peer_case cases[] = {
        {"connected, then gone", std::string(set_start) + "\nsleep 0.2", 0, false, true},
        {"gone before connecting", "exit 3", ECHILD, false, false},
        {"launch ended first", std::string(set_start) + "\n" + wait_exit_event, 0, true, false},
    };
    for (const peer_case& c : cases) {
        SCOPED_TRACE(c.name);
        rpc_object attached, detached;
        attached.set_context(some_context());
        detached.set_context(some_context());
        rpc_object_proxy_base launcher;
        launcher.attach(&attached);
        launcher.attach(&detached);
        launcher.detach(&detached);
        ASSERT_EQ(launcher.launch(script("peer", c.body), {}, 20000), c.launch_result);
        EXPECT_EQ(launcher.connected(), c.launch_result == 0);
        if (c.end_first) launcher.end();
        ASSERT_TRUE(launcher.wait_exit(20000));
        EXPECT_EQ(attached.valid(), !c.contexts_forgotten);
        EXPECT_TRUE(detached.valid());
    }
}

TEST_F(PeerFolder, APeerWithoutFolderIsTakenFromTheProgramsFolder) {
    rpc_object_proxy_base launcher;
    // No such program beside the test program: the spawn fails (it would
    // find /bin/true on the path, had the name been taken from there).
    EXPECT_EQ(launcher.launch("true", {}, 2000), ENOENT);
}

TEST_F(PeerFolder, TheSiblingGetsTheProcessIdInHexOrTheFixedParameter) {
    script("sibling", R"(printf '%s' "$1" > "$(dirname "$0")/seen")");
    char own[16];
    std::snprintf(own, sizeof own, "%08X", static_cast<unsigned>(::getpid()));
    const struct {
        bool with_pid;
        std::string expected;
    } cases[] = {{true, own}, {false, "255.0.0.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        uint32_t pid = 0;
        ASSERT_EQ(rpc_launch_sibling(root_, "sibling", c.with_pid, pid), 0);
        ASSERT_NE(pid, 0u);
        int status = 0;
        ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
        EXPECT_EQ(host_test::read_file(root_ + "/seen"), c.expected);
    }
    uint32_t pid = 1;
    EXPECT_EQ(rpc_launch_sibling(root_, "missing", true, pid), ENOENT);
    EXPECT_EQ(pid, 0u);
}

}  // namespace
