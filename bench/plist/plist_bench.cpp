// Property lists: our reader and writer on a SETUP body and a 1 MiB mixed list.
//   plist_bench [benchmark options]      the benchmarks
//   plist_bench --write-samples DIR      writes DIR/setup.bplist and DIR/mixed.bplist (the
//                                        bytes the benchmarks read) and exits
// plistlib_ratio.py runs both and sets Python's plistlib beside us on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "as/vantor/server/plist/plist.h"

namespace {

// Takes the low byte of one 64-bit draw per byte, so n bytes move the generator on by n steps. The
// standard fixes the output of std::mt19937_64, so a given seed yields the same bytes on every
// run.
Plist::Data bytesOf(std::mt19937_64& rng, size_t n) {
    Plist::Data data(n);
    for (char& c : data) c = static_cast<char>(rng());
    return data;
}

// A mirroring SETUP request as a sender writes it: keys, identifiers, a stream
// description with an unsigned 64-bit connection id.
boost::any setupBody() {
    std::mt19937_64 rng(1);
    // boost::any holds exactly the type it is given, so the literals are spelled out: LL for long
    // long, ULL for an id too large for a signed value, and std::string where a bare literal would
    // be held as a char pointer.
    Plist::Dictionary timing{{"name", std::string("NTP")}, {"timingPort", 56019LL}};
    Plist::Dictionary stream{
        {"type", 110LL},
        {"streamConnectionID", 0xF1E2D3C4B5A69788ULL},
        {"latencyMs", 100LL},
        {"timestampInfo", Plist::Array{Plist::Dictionary{{"name", std::string("SubSu")}},
                                       Plist::Dictionary{{"name", std::string("BePxT")}},
                                       Plist::Dictionary{{"name", std::string("AfPxT")}},
                                       Plist::Dictionary{{"name", std::string("BefEn")}},
                                       Plist::Dictionary{{"name", std::string("EmEnc")}}}},
    };
    // Braced lists are evaluated from left to right, so the three byte fields take draws 1 to 72,
    // 73 to 88 and 89 to 96. Moving or resizing one changes the bytes of those after it.
    Plist::Dictionary body{
        {"deviceID", std::string("A4:83:E7:1C:5D:02")},
        {"macAddress", std::string("A4:83:E7:1C:5D:03")},
        {"model", std::string("iPhone14,5")},
        {"name", std::string("Kitchen iPhone \xE2\x80\x93 \xC3\xA9t\xC3\xA9")},
        {"osBuildVersion", std::string("21A360")},
        {"osName", std::string("iPhone OS")},
        {"osVersion", std::string("17.0.3")},
        {"sessionUUID", std::string("5C6A9B1E-2F43-4D8A-9E61-0B7C3D2A1F90")},
        {"sourceVersion", std::string("710.73.1")},
        {"timingProtocol", std::string("NTP")},
        {"timingPeerInfo", timing},
        {"isScreenMirroringSession", true},
        {"ekey", bytesOf(rng, 72)},
        {"eiv", bytesOf(rng, 16)},
        {"et", 32LL},
        {"statsCollectionEnabled", false},
        {"streams", Plist::Array{stream}},
        {"groupUUID", std::string("9D1E3B7A-6C52-4F08-A3E4-17B2C9D0E5F6")},
        {"senderSupportsRelay", true},
        {"keepAliveLowPower", true},
        {"keepAliveSendStatsAsBody", true},
        {"wallClock", Plist::Data(bytesOf(rng, 8))},
        {"audioLatencies", Plist::Array{Plist::Dictionary{{"inputLatencyMicros", 0LL},
                                                          {"outputLatencyMicros", 400000LL},
                                                          {"type", 100LL},
                                                          {"audioType", std::string("default")}}}},
        {"dateSent", [] {
             Plist::Date date;
             date.setSeconds(1700000000);
             return boost::any(date);
         }()},
    };
    return body;
}

// About 1 MiB of mixed values: dictionaries of integers (some above 2^63),
// reals, ASCII and non-ASCII strings, data, dates and booleans.
boost::any mixedList() {
    // All entries share this generator, so adding, dropping or reordering a draw changes every
    // value drawn later, and results no longer compare with earlier runs.
    std::mt19937_64 rng(2);
    const char* const words[] = {"alpha", "b\xC3\xA9ta", "gamma", "\xE6\xBC\xA2\xE5\xAD\x97", "delta-long-name"};
    Plist::Array list;
    for (int i = 0; i < 3450; ++i) {
        Plist::Dictionary entry;
        // The shift leaves 44 bits, so the id is never negative and stays below 2^44.
        entry["id"] = static_cast<long long>(rng() >> 20);
        // Setting the top bit puts every serial at 2^63 or above, outside the range of a signed
        // 64-bit integer.
        entry["serial"] = static_cast<unsigned long long>(rng() | (uint64_t{1} << 63));
        // Dividing by 7 gives mostly fractions that a double cannot hold exactly, from 0 up to
        // about 14285.57.
        entry["ratio"] = static_cast<double>(rng() % 100000) / 7.0;
        entry["label"] = std::string(words[rng() % 5]) + " " + std::to_string(i);
        // Payloads are 48 to 111 bytes long. The length is drawn first, before bytesOf() draws the
        // content.
        entry["payload"] = bytesOf(rng, 48 + rng() % 64);
        Plist::Date date;
        // Dates fall within 100 million seconds from 1,600,000,000, so the sum stays below
        // 1,700,000,000.
        date.setSeconds(static_cast<int64_t>(1'600'000'000 + rng() % 100'000'000));
        entry["when"] = date;
        entry["flag"] = rng() % 2 == 0;
        entry["tags"] = Plist::Array{std::string("x"), static_cast<long long>(i), -1.5};
        list.push_back(entry);
    }
    return list;
}

std::string binary(const boost::any& value) {
    std::vector<char> out;
    Plist::writeBinary(value, out);
    return std::string(out.begin(), out.end());
}

// Both values are built on the first call, whichever is asked for, and live until the program
// ends, so the references stay valid. Any argument but 0 gives the mixed list.
const boost::any& sample(int which) {
    static const boost::any setup = setupBody();
    static const boost::any mixed = mixedList();
    return which == 0 ? setup : mixed;
}

// Holds the two samples as our own writer codes them, made once. Read() parses these bytes and
// writeSamples() stores the same ones, so an outside reader can be timed on equal input.
const std::string& sampleBytes(int which) {
    static const std::string setup = binary(sample(0));
    static const std::string mixed = binary(sample(1));
    return which == 0 ? setup : mixed;
}

// The sample is fetched before the loop, so building and coding it stays out of the timing.
void Read(benchmark::State& state) {
    const std::string& bytes = sampleBytes(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A new value each round means that freeing the parsed tree is timed along with reading
        // it.
        boost::any value;
        Plist::readBuffer(bytes.data(), bytes.size(), value);
        benchmark::DoNotOptimize(value);
    }
    // Iterations times list size lets the library report bytes per second, which makes the small
    // and the large list comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["list_bytes"] = static_cast<double>(bytes.size());
}

void Write(benchmark::State& state) {
    const boost::any& value = sample(static_cast<int>(state.range(0)));
    // The coded length comes from the cached bytes, which the same writer made from the same
    // value, so the rate counts output bytes.
    const size_t size = sampleBytes(static_cast<int>(state.range(0))).size();
    for (auto _ : state) {
        // The vector starts empty each round, so its growth is part of the measured cost.
        std::vector<char> out;
        Plist::writeBinary(value, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Argument 0: the SETUP body; 1: the mixed list.
BENCHMARK(Read)->ArgName("mixed")->Arg(0)->Arg(1);
BENCHMARK(Write)->ArgName("mixed")->Arg(0)->Arg(1);

// Stops at the first file that fails, so a false answer can leave setup.bplist already written.
// The directory must exist, as opening a file does not create it.
bool writeSamples(const std::string& dir) {
    const std::pair<const char*, int> files[] = {{"setup.bplist", 0}, {"mixed.bplist", 1}};
    for (const auto& [name, which] : files) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        const std::string& bytes = sampleBytes(which);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Writing to a stream that did not open fails too, so one test answers for both cases.
        if (!out) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments, because it would report this option
    // as unrecognized. It needs exactly one directory after it; otherwise the arguments go on to
    // the library.
    if (argc == 3 && std::strcmp(argv[1], "--write-samples") == 0) {
        if (writeSamples(argv[2])) return 0;
        std::fprintf(stderr, "cannot write the samples into %s\n", argv[2]);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // Initialize() has removed the options it knows, so whatever is left is a mistake and ends the
    // run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
