#include "common/platform/util/h/ref_count.h"

#include "compat/kernel/thread.h"

namespace kpl {

thread_checker::thread_checker() : thread_id_(compat::current_thread_id()) {}

}  // namespace kpl
