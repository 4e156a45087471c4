// The sharing host: brings the process up, runs the main window's message
// loop with the IPC thread beside it, and takes everything down in reverse.
#include "as/vantor/app/crash_report.h"
#include "as/vantor/app/default_thread_turns.h"
#include "as/vantor/app/host_end_deadline.h"
#include "as/vantor/app/host_media_graph.h"
#include "as/vantor/app/host_main_window.h"
#include "as/vantor/app/if_main_window.h"
#include "as/vantor/app/ipc_exit_event.h"
#include "as/vantor/app/ipc_thread.h"
#include "as/vantor/app/kqr_logger.h"
#include "as/vantor/app/kqr_settings.h"
#include "as/vantor/app/kqr_system_utils.h"
#include "as/vantor/server/dnssd/bonjour_service.h"
#include "common/platform/util/h/log_output.h"
#include "common/platform/util/h/thread_manager.h"
#include "compat/kernel/clocked_wait.h"
#include "compat/kernel/thread.h"
#include "compat/kernel/wait.h"
#include "compat/paths/paths.h"
#include "compat/process/process_event.h"
#include "compat/rpc/server.h"
#include "compat/window/backend.h"
#include "compat/window/message_loop.h"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The receiver serves every peer's sockets in one process: its descriptors
// may go as far as the hard limit allows, not the soft default (often 1,024).
void raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// glibc gives a thread that allocates while every arena is locked an arena
// of its own (up to eight per processor), keeps each for good and holds up
// to its trim threshold free at the top of every one. The host starts and
// ends threads per meeting-client connection and per session, so over
// thousands of reconnects more and more arenas came to hold some memory
// (+0.8 to 1 MB of resident memory over 10,000 connect cycles, more on a
// loaded machine). The host's threads hand pictures along a chain and take
// small blocks from their own caches without any lock; with one arena the
// mirroring latency stayed within its run-to-run spread, and the growth is
// bounded (+0.2 to 0.3 MB, reached within the first 2,000 cycles; two
// arenas left +0.4 to 0.6 MB). MALLOC_ARENA_MAX, when
// set, still decides.
void limit_malloc_arenas() {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
}

// The problem log: named to the crash report; nothing writes to it.
kqr_file_logger& problem_log() {
    static kqr_file_logger log("vantor-problem", "", "log", 0x4000000, 1);
    return log;
}

int vantor_main_thread(const std::vector<std::string>& argv, ipc_launch launch) {
    compat::win::message_loop loop;
    // The main thread is the base runtime's default thread: its loop turns
    // when another thread left something there (a stopped host worker's detach).
    host_default_turns default_turns(loop);
    const bool standalone = argv.size() == 1;
    if (standalone) set_client_mode(false);
    // The host owns the DNS-SD side for its whole life: the system's service
    // when it answers, else our own responder; the servers only register.
    bonjour_service::instance().start();

    if_main_window* window = get_main_window();
    host_set_main_window(window);
    const bool created = window && window->create() != nullptr;
    if (!created) kqr_logger::write_fmt("vantor_main", "vantor_main_thread", 1, "the main window could not be created");

    // The exit event is shared before the IPC thread starts: a main window
    // that could not be created sets it at once below, perhaps before that
    // thread ran, and the thread must still find it set.
    ipc_exit_event_store(std::move(launch.exit));
    std::atomic<uint32_t> ipc_result{0};
    auto shared_launch = std::make_shared<ipc_launch>(std::move(launch));
    compat::thread ipc(
        [window, shared_launch, &ipc_result] {
            ipc_result.store(ipc_thread_proc(window, std::move(*shared_launch)), std::memory_order_release);
        },
        "vantor.ipc");
    const bool ipc_started = ipc.valid();
    if (!ipc_started) ipc_exit_event_close();

    int result = created ? loop.run() : 0;

    bool ipc_ended = true;
    if (ipc_started) {
        ipc_exit_event_set();
        if (compat::wait_one_on_process_clock(ipc, 10000) != compat::wait_object_0) {
            kqr_logger::write_fmt("vantor_main", "vantor_main_thread", 2, "the IPC thread did not end in 10 s");
            ipc.terminate(0);
            ipc_ended = false;
        } else if (const uint32_t status = ipc_result.load(std::memory_order_acquire); !standalone && status != 0) {
            // The launcher was not told we started; say why we end.
            std::fprintf(stderr, "vantor: the host endpoint could not be served (status %u)\n", status);
            result = exit_not_served;
        }
    }
    // After the IPC thread: its end tore the host objects down, and with them
    // the servers' last steps, which deregister from our own responder. An
    // IPC thread still running may still have servers: the process exit
    // ends the responder then.
    if (ipc_ended) bonjour_service::instance().stop();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // The launcher may end while we still print (its standard output a pipe
    // nobody reads any more): such a write fails, and the host goes on to its
    // orderly end instead of being killed by the signal. Sockets never raise it.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    limit_malloc_arenas();
    std::vector<std::string> args(argv, argv + argc);
    // The launcher's events first, while the descriptors it names are the
    // ones it handed over (nothing of ours is open yet).
    ipc_launch launch;
    if (args.size() > 1) {
        std::string error;
        if (!ipc_take_command_line(args, launch, error)) {
            std::fprintf(stderr, "vantor: %s\n", error.c_str());
            return exit_bad_command_line;
        }
    } else if (compat::win::backend_name() == "headless") {
        // Standalone, the host lives until its main window is closed: with
        // no display to show it on, nothing could ever end it.
        std::fprintf(stderr, "vantor: -evtname or -event: not given, and no display to run standalone on\n");
        return exit_bad_command_line;
    }
    // The log a user switched on (VANTOR_LOG or the registry), before
    // anything logs.
    if (const int rc = kpl::start_log_output_from_setting(); rc != 0)
        std::fprintf(stderr, "vantor: the log file could not be opened (error %d)\n", rc);
    // What ended processes left behind: events nobody holds, sockets nobody serves.
    compat::remove_stale_named_events();
    compat::rpc::remove_stale_endpoints();

    // Told to end, the host ends within a deadline, whatever its RPC threads
    // are doing.
    ipc_set_end_hook([] { host_end_deadline_arm(); });

    kqr_safe_dll_search();
    crash_report_install();
    kqr_file_logger& log = problem_log();
    crash_report_add_file(compat::path_join(kqr_settings::instance().log_folder(), log.file_name()), log.file_name(),
                          "vantor log file", 3);
    kpl::util_init();
    kqr_log_init(nullptr, 2);
    // The media graph's trace sink and factory, up for the host's whole life.
    COrreryTrace trace;
    host_media_graph_start(&trace);

    const int result = vantor_main_thread(args, std::move(launch));

    host_set_main_window(nullptr);
    host_media_graph_stop();
    kqr_log_uninit();
    kpl::util_uninit();
    crash_report_uninstall();
    host_end_deadline_disarm();
    return result;
}
