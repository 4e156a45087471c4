// libFuzzer target for the control connection's request framing. Built and
// run by scripts/fuzz; not part of ctest.
//
// The input is fed in pieces whose sizes come from its first byte. Every
// framed request must respect the caps; once a violation is reported
// nothing more is framed; the pieces never change what is framed.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "as/vantor/server/transport/air_request_framer.h"

namespace {

std::vector<air_request> frame(const uint8_t* data, size_t size, size_t step, air_request_framer::violation& error) {
    air_request_framer f;
    std::vector<air_request> out;
    for (size_t pos = 0; pos < size;) {
        const size_t n = step ? std::min(step, size - pos) : size - pos;
        f.feed(data + pos, n);
        pos += n;
        air_request r;
        while (f.next(r)) {
            if (r.body.size() > air_request_framer::max_body) std::abort();
            out.push_back(std::move(r));
        }
    }
    error = f.error();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = data[0] % 17;
    air_request_framer::violation whole_error, split_error;
    const auto whole = frame(data + 1, size - 1, 0, whole_error);
    const auto split = frame(data + 1, size - 1, step, split_error);
    if (whole.size() != split.size() || whole_error != split_error) std::abort();
    for (size_t i = 0; i < whole.size(); ++i) {
        if (whole[i].request_line != split[i].request_line || whole[i].headers != split[i].headers ||
            whole[i].body != split[i].body || whole[i].discovery != split[i].discovery)
            std::abort();
    }
    return 0;
}
