// checkdsp: runs every form of every kernel family against its reference
// under every CPU mask that changes the choice (the detected features
// narrowed to each form's needs, and to none), on random, unaligned and
// edge-sized input. Exit code 0 when all agree.
//
//   checkdsp [--seed N] [--family NAME]        check
//   checkdsp --except NAME ...                 every family but these (repeatable: the
//                                              families CTest also runs on their own)
//   checkdsp --start-word-only                 only the pass under the word the program
//                                              started with (VANTOR_CPU_MASK), not the
//                                              run under every mask
//   checkdsp --shard K/N ...                   only every N-th of the families the other
//                                              options choose, from the K-th (1..N): the
//                                              N shards together run each exactly once
//   checkdsp --bench [--family NAME]           also time every form
//   checkdsp --cpu-word "sse2 ssse3" ...       also fail unless the CPU reports exactly
//                                              these sets (an emulated processor's word)
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace checkdsp {

void context::fail(const std::string& family, const std::string& what) {
    if (++failures <= 20) std::printf("FAIL %s: %s\n", family.c_str(), what.c_str());
}

void context::fill(uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng() >> 17);
}

double time_per_call(void (*fn)(void*), void* arg, double min_seconds) {
    using clock = std::chrono::steady_clock;
    fn(arg);  // warm up
    uint64_t calls = 0;
    const auto start = clock::now();
    double elapsed = 0;
    for (uint64_t batch = 1;; batch *= 2) {
        for (uint64_t i = 0; i < batch; ++i) fn(arg);
        calls += batch;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
        if (elapsed >= min_seconds) break;
    }
    return elapsed / static_cast<double>(calls);
}

}  // namespace checkdsp

int main(int argc, char** argv) {
    uint64_t seed = 0x5eed;
    bool bench = false;
    std::string only;
    std::vector<std::string> except;
    bool start_word_only = false;
    const char* expected_word = nullptr;
    unsigned shard = 1, shards = 1;
    const auto usage = [] {
        std::fprintf(stderr,
                     "usage: checkdsp [--bench] [--seed N] [--family NAME] [--except NAME]... "
                     "[--start-word-only] [--cpu-word \"SETS\"] [--shard K/N]\n");
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bench") == 0) {
            bench = true;
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (std::strcmp(argv[i], "--family") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--except") == 0 && i + 1 < argc) {
            except.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--start-word-only") == 0) {
            start_word_only = true;
        } else if (std::strcmp(argv[i], "--cpu-word") == 0 && i + 1 < argc) {
            expected_word = argv[++i];
        } else if (std::strcmp(argv[i], "--shard") == 0 && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%u/%u", &shard, &shards) != 2 || shard < 1 || shard > shards) return usage();
        } else {
            return usage();
        }
    }
    const uint32_t detected = kpl::cpu_features_detected();
    const uint32_t start_mask = kpl::set_cpu_feature_mask(kpl::cpu::all);
    kpl::set_cpu_feature_mask(start_mask);
    std::printf("cpu: %s\nseed: %llu\n", kpl::cpu_feature_names(detected), static_cast<unsigned long long>(seed));

    checkdsp::context ctx;
    ctx.rng.seed(seed);
    // Inputs end right before a page that faults: a form that reads past them dies.
    if (!checkdsp::guard_faults()) ctx.fail("guard", "reading past a guarded block did not fault");
    if (expected_word && std::strcmp(expected_word, kpl::cpu_feature_names(detected)) != 0)
        ctx.fail("cpu", std::string("the processor reports [") + kpl::cpu_feature_names(detected) + "], not [" +
                            expected_word + "]");
    // A mask from the environment narrows the word the program starts with.
    if (const char* env = std::getenv("VANTOR_CPU_MASK")) {
        const auto want = static_cast<uint32_t>(std::strtoul(env, nullptr, 0)) & kpl::cpu::all;
        std::printf("VANTOR_CPU_MASK: %s\n", kpl::cpu_feature_names(want));
        if (kpl::cpu_features() != (detected & want)) ctx.fail("cpu", "the environment's mask was not applied");
        unsigned index = 0;
        for (const checkdsp::family& f : checkdsp::all_families())
            if (index++ % shards == shard - 1) f.check(ctx, kpl::cpu_features());
    } else if (start_word_only) {
        ctx.fail("cpu", "--start-word-only without VANTOR_CPU_MASK checks nothing");
    }
    const auto excepted = [&](const char* name) {
        return std::find(except.begin(), except.end(), name) != except.end();
    };
    for (const std::string& name : except) {
        const auto& families = checkdsp::all_families();
        if (std::none_of(families.begin(), families.end(), [&](const checkdsp::family& f) { return name == f.name; }))
            ctx.fail("family", "no family named " + name + " to leave out");
    }
    bool found = only.empty();
    unsigned chosen = 0;  // families the options choose, before the shard takes its part
    for (const checkdsp::family& f : checkdsp::all_families()) {
        if (start_word_only) break;
        if (!only.empty() && only != f.name) continue;
        if (excepted(f.name)) continue;
        found = true;
        if (chosen++ % shards != shard - 1) continue;
        // Every word a form needs, the empty word and all: each narrowed to
        // what this CPU has (a form the CPU lacks cannot run here).
        std::vector<uint32_t> masks{0, kpl::cpu::all};
        for (uint32_t n : f.needs()) masks.push_back(n);
        for (uint32_t& m : masks) m &= detected;
        std::sort(masks.begin(), masks.end());
        masks.erase(std::unique(masks.begin(), masks.end()), masks.end());
        for (uint32_t m : masks) {
            kpl::set_cpu_feature_mask(m);
            f.reselect();
            const uint64_t before = ctx.failures, cases = ctx.cases;
            f.check(ctx, kpl::cpu_features());
            std::printf("%s under [%s]: %llu cases, %s\n", f.name, kpl::cpu_feature_names(m),
                        static_cast<unsigned long long>(ctx.cases - cases), ctx.failures == before ? "ok" : "FAILED");
        }
        kpl::set_cpu_feature_mask(start_mask);
        f.reselect();
        if (bench) f.bench(ctx);
    }
    if (!found) ctx.fail("family", "no family named " + only);
    std::printf("%s\n", ctx.failures == 0 ? "all forms agree" : "MISMATCHES");
    return ctx.failures == 0 ? 0 : 1;
}
