// A video-processing interface for the element tests: the real library
// underneath, every SetParam, GetParam, Process and Control recorded (with
// the first bytes of the value), and the algorithms the library lacks (19,
// 29, 30, 34, 36) answered with success when the test accepts them.
// Installed with CVideoProcess::SetVppCreatorForTest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vpp/vpp_interface.h"

namespace lum_test {

struct VppCall {
    char kind;           // 'S' SetParam, 'G' GetParam, 'P' Process, 'C' Control
    int32_t id;          // packed id or algorithm
    std::vector<uint8_t> value;  // SetParam: `value_bytes` bytes of the value
    const void* pointer = nullptr;
};

class RecordingVpp {
public:
    static RecordingVpp& Instance();
    // Installs the creator (and clears the record); Uninstall restores the library.
    void Install();
    void Uninstall();
    void Clear();
    // Algorithms answered with success instead of the library.
    void Accept(std::set<int32_t> algorithms);
    // Parameters (packed ids) refused with 1, whatever the algorithm.
    void Refuse(std::set<int32_t> packed) {
        std::lock_guard<std::mutex> hold(lock);
        refused = std::move(packed);
    }
    // Bytes copied out of each SetParam value (0: none).
    void RecordValueBytes(int32_t packed, size_t bytes);
    // What GetParam of `packed` writes (when accepted).
    void Answer(int32_t packed, std::vector<uint8_t> bytes);
    // Process of an accepted algorithm fills the I420 output with `y`.
    void FillOutput(bool fill, uint8_t y) {
        std::lock_guard<std::mutex> hold(lock);
        fill_ = fill;
        fill_y_ = y;
    }
    // Runs on every accepted call with its live arguments (Process: in, out;
    // SetParam, GetParam: the value; Control: both blocks), so a test can look
    // at extension blocks or write what the library would.
    void OnCall(std::function<void(const VppCall&, void*, void*)> hook) {
        std::lock_guard<std::mutex> hold(lock);
        on_call = std::move(hook);
    }
    std::vector<VppCall> Calls();
    // "S:0x0300001D", "P:29", ... for sequence checks.
    std::vector<std::string> Names();
    size_t Interfaces();

    std::mutex lock;
    std::vector<VppCall> calls;
    std::set<int32_t> accepted;
    std::set<int32_t> refused;
    std::function<void(const VppCall&, void*, void*)> on_call;
    std::map<int32_t, size_t> value_bytes;
    std::map<int32_t, std::vector<uint8_t>> answers;
    bool fill_ = false;
    uint8_t fill_y_ = 0;
    size_t interfaces = 0;
};

}  // namespace lum_test
