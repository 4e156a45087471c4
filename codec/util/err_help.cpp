/*
 * Formats a short text and passes it synchronously to the owner's event sink; without a sink it
 * returns at once.
 */
#include "codec/util/err_help.h"

#include "compat/clock/clock.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ns_util {

void rvcCErrHelp::Print(int32_t rate_limited, const char* format, ...) {
    if (!callback_) return;
    const uint64_t now = compat::monotonic_ms() * 1000;
    if (rate_limited) {
        // Zero means nothing has been sent yet, so the first message passes.
        if (last_rate_limited_us_ != 0 && now - last_rate_limited_us_ <= 5'000'000) return;
        last_rate_limited_us_ = now;
    }
    rvcVppEventText event;
    std::memset(&event, 0, sizeof event);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(event.text, 63, format, args);
    va_end(args);
    // vsnprintf returns the untruncated length, so a 70-character text is cleared and sent with
    // length -1.
    if (n < 0 || n > 62) {
        std::memset(event.text, 0, sizeof event.text);
        event.length = -1;
    } else {
        event.length = n + 1;
    }
    callback_->OnEvent(rvcEventTypeText, &event);
}

}  // namespace ns_util
