// libFuzzer target for the mirroring stream intake with the FairPlay
// stand-in: the input is a stream (after a set-up byte) delivered in pieces.
// Built and run by scripts/fuzz; not part of ctest.
#include <cstdint>

#include "as/vantor/server/crypto/aes.h"
#include "as/vantor/server/fairplay/fp_standin.h"
#include "as/vantor/server/intake/air_mirror_intake.h"
#include "as/vantor/contract/liveplay.h"

namespace {

// Stands in for the player behind the intake: open, control, set_option and close just report
// success, while push checks what the intake hands over.
class checking_pipeline : public liveplay_it {
public:
    int32_t open(const liveplay_open_params&) override { return 0; }
    int32_t push(const liveplay_packet& p) override {
        if (p.payload_length < 0 || size_t(p.payload_length) > air_mirror_intake::frame_size) __builtin_trap();
        // Touches each payload byte, so a sanitizer build can report a length that runs past the
        // buffer; volatile keeps the compiler from dropping the reads.
        volatile uint8_t sum = 0;
        for (int32_t i = 0; i < p.payload_length; ++i) sum = uint8_t(sum + p.payload[i]);
        return 0;
    }
    int32_t control(int32_t, int64_t) override { return 0; }
    int32_t get_property(int32_t, double* out) override {
        if (out) *out = 10.0;
        return 0;
    }
    int32_t set_option(int32_t, const void*) override { return 0; }
    int32_t close() override { return 0; }
};

// One intake is built on first use and shared by later inputs, so state can outlive a run.
air_mirror_intake& intake() {
    static air_mirror_intake i;
    static const bool ready = i.init();
    (void)ready;
    return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const fp_component& fp = fp_standin_component();
    fp_context_ptr context(fp);
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const uint8_t iv[16] = {};
    aes_schedule schedule;
    schedule.init(key, 16);
    checking_pipeline pipeline;
    air_mirror_intake& in = intake();
    // Needed before the first piece because the intake is shared, unlike the context, schedule and
    // pipeline made above.
    in.restart_stream();
    // Adding 1 keeps the loop advancing: byte 0 gives 1-byte pieces, byte 255 gives 1786.
    const size_t step = size_t(data[0]) * 7 + 1;
    for (size_t pos = 1; pos < size;) {
        const size_t n = std::min(step, size - pos);
        const int r = in.on_data(data + pos, n, fp, context.get(), &schedule, iv, &pipeline);
        // Results 0 to 2 are accepted, and feeding continues after each of them.
        if (r < 0 || r > 2) __builtin_trap();
        pos += n;
    }
    return 0;
}
