// libFuzzer target for the connection that frames requests until one of
// them turns the rest of the socket into a raw stream (the legacy mirroring
// connection). Built and run by scripts/fuzz; not part of ctest.
//
// The first byte gives the piece size the input is fed in, the second after
// which request the stream starts. However the bytes are split, the same
// requests are framed, and the stream handed over is exactly the input after
// the last framed request's end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "as/vantor/server/transport/air_request_framer.h"

namespace {

struct outcome {
    std::vector<air_request> requests;
    std::string stream;
    bool switched = false;
    air_request_framer::violation error = air_request_framer::violation::none;
};

outcome run(const uint8_t* data, size_t size, size_t step, size_t switch_after) {
    outcome o;
    air_request_framer f;
    f.set_one_at_a_time(true);
    for (size_t pos = 0; pos < size;) {
        const size_t n = step ? std::min(step, size - pos) : size - pos;
        if (o.switched) {
            o.stream.append(reinterpret_cast<const char*>(data + pos), n);
            pos += n;
            continue;
        }
        f.feed(data + pos, n);
        pos += n;
        air_request r;
        while (!o.switched && f.next(r)) {
            if (r.body.size() > air_request_framer::max_body) std::abort();
            o.requests.push_back(std::move(r));
            if (o.requests.size() == switch_after) {
                o.switched = true;
                o.stream = f.take_unframed();
            }
        }
    }
    o.error = f.error();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t step = data[0] % 17, switch_after = 1 + data[1] % 4;
    const outcome whole = run(data + 2, size - 2, 0, switch_after);
    const outcome split = run(data + 2, size - 2, step, switch_after);
    if (whole.switched != split.switched || whole.requests.size() != split.requests.size() ||
        whole.stream != split.stream)
        std::abort();
    if (!whole.switched && whole.error != split.error) std::abort();
    for (size_t i = 0; i < whole.requests.size(); ++i) {
        if (whole.requests[i].request_line != split.requests[i].request_line ||
            whole.requests[i].headers != split.requests[i].headers || whole.requests[i].body != split.requests[i].body)
            std::abort();
    }
    // The stream is the tail of the input.
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
    if (whole.switched && input.compare(input.size() - whole.stream.size(), whole.stream.size(), whole.stream) != 0)
        std::abort();
    return 0;
}
