// Log statements per second (formatted in the thread's buffer and copied into
// the memory log) beside the same text formatted with snprintf into a stack
// buffer, at 1, 2, 4 and 8 threads. A third row builds the same record in
// the thread's buffer and never hands it to the memory log: what statements
// would cost if the shared ring cost nothing, so the gap between it and the
// first row is the ring's share. The CPU column is the CPU time of all
// threads per statement, which a loaded machine moves less than the rate.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "common/platform/util/h/log.h"

namespace {

void BM_log_statement(benchmark::State& state) {
    int object = 0;
    int64_t i = 0;
    for (auto _ : state) {
        KPL_LOG_INFO("socket_io_t::on_read " << kpl::kv("len", i) << kpl::kv("name", "tarn.network")
                                             << kpl::log_this(&object));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_statement)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_snprintf_record(benchmark::State& state) {
    int object = 0;
    int64_t i = 0;
    for (auto _ : state) {
        char buf[2049];
        int n = std::snprintf(buf, sizeof buf, "%u/%u/%u %u:%u:%u:%u\t%s\t[%u:%u]\t%s\tsocket_io_t::on_read , len = %lld, name = %s, this = %p\n",
                              12u, 3u, 2026u, 9u, 5u, 7u, 42u, "TARN", 4120u, 8812u, "INFO",
                              static_cast<long long>(i), "tarn.network", static_cast<void*>(&object));
        benchmark::DoNotOptimize(buf);
        benchmark::DoNotOptimize(n);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_snprintf_record)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_log_record_unshared(benchmark::State& state) {
    int object = 0;
    int64_t i = 0;
    for (auto _ : state) {
        kpl::log_record_t record(kpl::log_info, kpl::tarn_tag);
        record.stream() << "socket_io_t::on_read " << kpl::kv("len", i) << kpl::kv("name", "tarn.network")
                        << kpl::log_this(&object);
        kpl::end_record(record.stream());
        benchmark::DoNotOptimize(record.stream().text());
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_record_unshared)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
