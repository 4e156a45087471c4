// The OpenCL layer's wrapper driven with fuzzed pictures, block descriptors
// and parameter lists over the stand-in OpenCL library (no device): nothing
// may be read or written outside the caller's planes or the device buffers.
#include "tests/vpp/opencl/wrapper_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vmk_fake::wrapper_driver().run(data, size);
    return 0;
}
