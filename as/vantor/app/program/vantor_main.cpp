// The sharing host: brings the process up, runs the main window's message
// loop with the IPC thread beside it, and takes everything down in reverse.
#include "as/vantor/app/crash_report.h"
#include "as/vantor/app/host_main_window.h"
#include "as/vantor/app/if_main_window.h"
#include "as/vantor/app/ipc_exit_event.h"
#include "as/vantor/app/ipc_thread.h"
#include "as/vantor/app/kqr_logger.h"
#include "as/vantor/app/kqr_settings.h"
#include "as/vantor/app/kqr_system_utils.h"
#include "common/platform/util/h/thread_manager.h"
#include "compat/kernel/thread.h"
#include "compat/kernel/wait.h"
#include "compat/paths/paths.h"
#include "compat/window/message_loop.h"

#include <string>
#include <vector>

namespace {

// The problem log: named to the crash report; nothing writes to it.
kqr_file_logger& problem_log() {
    static kqr_file_logger log("vantor-problem", "", "log", 0x4000000, 1);
    return log;
}

int vantor_main_thread(const std::vector<std::string>& argv) {
    compat::win::message_loop loop;
    if (argv.size() == 1) set_client_mode(false);

    if_main_window* window = get_main_window();
    host_set_main_window(window);
    const bool created = window && window->create() != nullptr;
    if (!created) kqr_logger::write_fmt("vantor_main", "vantor_main_thread", 1, "the main window could not be created");

    compat::thread ipc([window, argv] { ipc_thread_proc(window, argv); }, "vantor.ipc");
    const bool ipc_started = ipc.valid();

    const int result = created ? loop.run() : 0;

    if (ipc_started) {
        ipc_exit_event_set();
        if (ipc.join(10000) != compat::wait_object_0) {
            kqr_logger::write_fmt("vantor_main", "vantor_main_thread", 2, "the IPC thread did not end in 10 s");
            ipc.terminate(0);
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    kqr_safe_dll_search();
    crash_report_install();
    kqr_file_logger& log = problem_log();
    crash_report_add_file(compat::path_join(kqr_settings::instance().log_folder(), log.file_name()), log.file_name(),
                          "vantor log file", 3);
    kpl::util_init();
    kqr_log_init(nullptr, 2);

    std::vector<std::string> args(argv, argv + argc);
    const int result = vantor_main_thread(args);

    host_set_main_window(nullptr);
    kqr_log_uninit();
    kpl::util_uninit();
    crash_report_uninstall();
    return result;
}
