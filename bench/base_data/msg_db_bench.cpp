// Byte chains: duplicate, split and read, in bytes per second, beside memcpy
// of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/platform/util/h/msg_db.h"

using kpl::msg_db_t;

namespace {

// Times three operations on a chain of packet-sized nodes, with memcpy of as many bytes as the
// yardstick. Each chain benchmark builds its source once and uses it for all iterations, so an
// iteration has to leave the source as it found it.
constexpr uint32_t node_bytes = 1460;

// A chain of `nodes` full nodes of packet size.
msg_db_t* make_chain(int nodes) {
    std::vector<char> fill(node_bytes, 'x');
    msg_db_t* head = nullptr;
    for (int i = 0; i < nodes; ++i) {
        msg_db_t* n = msg_db_t::new_instance(node_bytes, nullptr, 0, 0);
        msg_db_t::write(n, fill.data(), node_bytes, nullptr);
        // The first node becomes the head. A node that append refuses is still owned here and is
        // released, which is why callers take the total from length and not from the node count.
        if (head == nullptr)
            head = n;
        else if (msg_db_t::append(head, n) != 0)
            msg_db_t::release(n);
    }
    return head;
}

void BM_chain_duplicate(benchmark::State& state) {
    msg_db_t* src = make_chain(static_cast<int>(state.range(0)));
    const uint32_t total = msg_db_t::length(src);
    for (auto _ : state) {
        msg_db_t* d = msg_db_t::duplicate(src);
        benchmark::DoNotOptimize(d);
        msg_db_t::release(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * total);
    msg_db_t::release(src);
}
BENCHMARK(BM_chain_duplicate)->Arg(1)->Arg(45);

void BM_chain_split(benchmark::State& state) {
    msg_db_t* src = make_chain(static_cast<int>(state.range(0)));
    const uint32_t total = msg_db_t::length(src);
    for (auto _ : state) {
        // The cut falls inside a node: one node of 1460 bytes is cut at 731, and 45 nodes (65700
        // bytes) at 32851, which is 22 whole nodes and 731 bytes.
        msg_db_t* part = msg_db_t::split(src, total / 2 + 1);
        benchmark::DoNotOptimize(part);
        msg_db_t::release(part);
        // Without this reset the next split of 45 nodes would find 32849 bytes left, fewer than
        // the 32851 it asks for.
        for (msg_db_t* n = src; n; n = n->next) n->read_pos = n->base;  // whole again
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (total / 2 + 1));
    msg_db_t::release(src);
}
BENCHMARK(BM_chain_split)->Arg(1)->Arg(45);

void BM_chain_read(benchmark::State& state) {
    msg_db_t* src = make_chain(static_cast<int>(state.range(0)));
    const uint32_t total = msg_db_t::length(src);
    std::vector<char> out(total);
    for (auto _ : state) {
        uint32_t copied = 0;
        // Nothing rewinds src here, unlike in the split loop, so this read must leave the bytes in
        // the chain for the next iteration.
        if (msg_db_t::read(src, out.data(), total, &copied, false) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * total);
    msg_db_t::release(src);
}
BENCHMARK(BM_chain_read)->Arg(1)->Arg(45);

void BM_memcpy(benchmark::State& state) {
    const size_t total = node_bytes * static_cast<size_t>(state.range(0));
    std::vector<char> in(total, 'x'), out(total);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), total);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume the copied bytes are read, so it cannot drop the copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_memcpy)->Arg(1)->Arg(45);

}  // namespace

BENCHMARK_MAIN();
