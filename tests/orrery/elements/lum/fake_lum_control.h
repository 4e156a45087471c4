// The test side of the fake media-AI module (fake_ziredevo_lum.cpp): every
// call the module receives is recorded with copies of the blocks it was
// handed, and every answer can be scripted. Tests reach the one instance
// through the module's "fake_lum_control" entry point.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct FakeLumCall {
    // "CreateSubHost", "SubHost.SetUp", "SubHost.TearDown", "DestroySubHost",
    // "CreateProcessor", "DestroyProcessor", "CreateSender", "DestroySender",
    // "SetParam", "GetParam", "Init", "Uninit", "SetInputs", "Process",
    // "Sender.Init", "Open", "Close", "Send", "Sender.Uninit", "LUMGetParam".
    std::string name;
    uint64_t object = 0;  // the processor or sender the call went to (0: module or sub-host)
    uint32_t id = 0;      // kind, parameter id, item count, handle or flag
    std::vector<uint8_t> bytes;               // the block handed in (SetParam data, Init config, Send block)
    std::vector<std::vector<uint8_t>> items;  // SetInputs: each item, then the block it points to
    bool null_data = false;
};

struct FakeLumControl {
    std::mutex lock;
    std::vector<FakeLumCall> calls;
    // Answers by call name, or by "name:0x<id>" for SetParam and GetParam
    // (which wins). The front answer is used and dropped while more follow;
    // the last one stays.
    std::map<std::string, std::deque<int32_t>> answers;
    // What GetParam writes into the caller's block for an id (the front is
    // used and dropped while more follow). Without a script the block is
    // left as it was.
    std::map<uint32_t, std::deque<std::vector<uint8_t>>> reads;
    // Reading the output picture (0x10002) fills the caller's I420 planes with
    // these values when `fill_output` is set.
    bool fill_output = false;
    uint8_t output_y = 0, output_u = 0, output_v = 0;
    int processors = 0;  // alive
    int senders = 0;
    int sub_hosts = 0;
    int32_t next_handle = 7;
    // While set, Process waits (a slow module); calls wake `changed`.
    bool hold_process = false;
    std::condition_variable_any changed;

    void HoldProcess(bool hold) {
        {
            std::lock_guard<std::mutex> guard(lock);
            hold_process = hold;
        }
        changed.notify_all();
    }
    // Waits (at most 20 s) until `n` calls of `key` (as Names gives them) were made.
    bool WaitCalls(const std::string& key, size_t n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] {
            size_t seen = 0;
            for (const FakeLumCall& call : calls) seen += Key(call.name, call.id) == key ? 1 : 0;
            return seen >= n;
        });
    }

    void Clear() {
        std::lock_guard<std::mutex> hold(lock);
        calls.clear();
        answers.clear();
        reads.clear();
        fill_output = false;
        hold_process = false;
    }
    void Answer(const std::string& key, std::deque<int32_t> codes) {
        std::lock_guard<std::mutex> hold(lock);
        answers[key] = std::move(codes);
    }
    void Read(uint32_t id, std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> hold(lock);
        reads[id].push_back(std::move(bytes));
    }
    std::vector<FakeLumCall> Calls() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    // The calls of one name, in order.
    std::vector<FakeLumCall> Calls(const std::string& name) {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<FakeLumCall> out;
        for (const FakeLumCall& call : calls) {
            if (call.name == name) out.push_back(call);
        }
        return out;
    }
    // "name" or "name:0x<id>" for each call, for sequence checks.
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> out;
        for (const FakeLumCall& call : calls) out.push_back(Key(call.name, call.id));
        return out;
    }
    static std::string Key(const std::string& name, uint32_t id) {
        if (name != "SetParam" && name != "GetParam" && name != "LUMGetParam") return name;
        char text[16];
        std::snprintf(text, sizeof(text), ":0x%X", id);
        return name + text;
    }
};

using FakeLumControlFn = FakeLumControl* (*)();
