// The stream receiver's Reed-Solomon code on 1400-byte packets, k 16 to 64
// data packets with r parity packets, beside the named peer: ISA-L's
// ec_encode_data. The peer encodes with the code's own parity rows (so both
// write the same parity, checked once) and decodes as ISA-L's own examples
// do: the k x k matrix of the surviving rows inverted with gf_invert_matrix,
// its rows of the lost packets expanded with ec_init_tables, then
// ec_encode_data. Both decodes include the matrix work of the block.
// Throughput counts the k data packets of a block (bytes_per_second).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "as/vantor/asproxy/media/gf_mul_add_kernels.h"
#include "as/vantor/asproxy/media/reed_solomon.h"

namespace {

// Each benchmark builds a Block, which fills random packets, sets up the code and computes the
// parity before any timing starts. The encode pair runs over the block's data packets, and the
// decode pairs ask Survivors for a loss pattern and rebuild the first packets of the block. The
// ISA-L variants take their coefficients from the block's own code matrix, so both sides solve the
// same equations on the same bytes. Results are compared with the block's contents after the loop,
// outside the measured time.
constexpr uint32_t kLength = 1400;

// One FEC block with its parity already computed. The seed depends only on k and r, so benchmarks
// of the same shape work on identical bytes.
struct Block {
    uint32_t k, r;
    std::vector<std::vector<uint8_t>> data, parity;
    // Raw pointers into the inner vectors above, in packet order. They stay valid while those
    // vectors are not resized; a copied Block would still point into the original's buffers.
    std::vector<uint8_t*> data_ptr, parity_ptr;
    // Holds the code after GetRsCode; its enc matrix also supplies the coefficients for the ISA-L
    // benchmarks.
    rs::RsDecodeWorkspace ws;

    Block(uint32_t k_, uint32_t r_) : k(k_), r(r_), data(k_), parity(r_) {
        std::mt19937 rng(k * 131 + r);
        for (auto& d : data) {
            // The size is set before the pointer is taken, since a later resize could move the
            // buffer.
            d.resize(kLength);
            for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
            data_ptr.push_back(d.data());
        }
        for (auto& p : parity) {
            p.resize(kLength);
            parity_ptr.push_back(p.data());
        }
        // The total packet count comes first, then the data count: k 16 and r 2 pass 18 and 16.
        // This has to come before EncodeParity, which uses ws.code.
        rs::GetRsCode(&ws, k + r, k);
        // A single length serves all k packets, which goes with the false flag in the call below.
        const uint32_t lengths[1] = {kLength};
        rs::EncodeParity(ws.code, data_ptr.data(), parity_ptr.data(), lengths, false);
    }
    // The first `lost` data packets are gone; the inputs are the other data
    // packets and the first `lost` parity packets.
    void Survivors(uint32_t lost, std::vector<uint32_t>* rows, std::vector<const uint8_t*>* inputs) const {
        // Row numbers index the code matrix: data packet j is row j and parity packet i is row k +
        // i. With k 16 and lost 2 the rows are 2 to 15, then 16 and 17, again 16 in all. rows and
        // inputs must stay in the same order, and lost must not exceed r. Both vectors are
        // appended to, so callers pass them empty; the pointers borrow the block's buffers.
        for (uint32_t j = lost; j < k; ++j) {
            rows->push_back(j);
            inputs->push_back(data[j].data());
        }
        for (uint32_t i = 0; i < lost; ++i) {
            rows->push_back(k + i);
            inputs->push_back(parity[i].data());
        }
    }
};

// Gives 18 shapes: three k, three r, and a loss of either one packet or as many as there are
// parity packets. The encode benchmarks read only k and r.
void Shapes(benchmark::internal::Benchmark* b) {
    for (int k : {16, 32, 64})
        for (int r : {2, 4, 8})
            for (int lost : {1, r}) b->Args({k, r, lost});
}

void BM_ReedSolomonEncode(benchmark::State& state) {
    Block block(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const uint32_t lengths[1] = {kLength};
    for (auto _ : state) {
        rs::EncodeParity(block.ws.code, block.data_ptr.data(), block.parity_ptr.data(), lengths, false);
        benchmark::DoNotOptimize(block.parity_ptr[0][0]);
    }
    // The 64-bit iteration count comes first, which keeps the product from wrapping: at k 64 a
    // block is 89600 bytes, and 32 bits would overflow after about 48000 iterations.
    state.SetBytesProcessed(state.iterations() * block.k * kLength);
    state.SetLabel(rs::kernels::gf_mul_add::active().name);
}
BENCHMARK(BM_ReedSolomonEncode)->Apply(Shapes);

void BM_ReedSolomonDecode(benchmark::State& state) {
    Block block(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const uint32_t lost = static_cast<uint32_t>(state.range(2));
    std::vector<uint32_t> rows;
    std::vector<const uint8_t*> inputs;
    block.Survivors(lost, &rows, &inputs);
    std::vector<uint32_t> missing(lost), lengths(block.k, kLength);
    std::vector<std::vector<uint8_t>> out(lost, std::vector<uint8_t>(kLength));
    std::vector<uint8_t*> out_ptr;
    for (uint32_t i = 0; i < lost; ++i) {
        // Survivors drops packets 0 to lost - 1, so output i receives data packet i.
        missing[i] = i;
        out_ptr.push_back(out[i].data());
    }
    for (auto _ : state) {
        if (rs::DecodePayloads(&block.ws, rows.data(), inputs.data(), lengths.data(), out_ptr.data(), missing.data(),
                               lost) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out_ptr[0][0]);
    }
    // Packet 0 is lost in every shape, so out[0] always exists and has a known original.
    if (out[0] != block.data[0]) state.SkipWithError("rebuilt packet differs");
    state.SetBytesProcessed(state.iterations() * block.k * kLength);
    state.SetLabel(rs::kernels::gf_mul_add::active().name);
}
BENCHMARK(BM_ReedSolomonDecode)->Apply(Shapes);

void BM_IsalEncode(benchmark::State& state) {
    Block block(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const uint32_t k = block.k, r = block.r;
    // ISA-L expands each coefficient into 32 bytes, so k 16 and r 2 need 1024.
    std::vector<uint8_t> tables(32 * k * r);
    // Skips the k rows of the data packets, k bytes each (256 bytes at k 16), leaving the parity
    // rows.
    std::vector<uint8_t> matrix(block.ws.code->enc.begin() + k * k, block.ws.code->enc.end());
    ec_init_tables(static_cast<int>(k), static_cast<int>(r), matrix.data(), tables.data());
    // Separate output buffers keep block.parity intact as the reference for the comparison below.
    std::vector<std::vector<uint8_t>> parity(r, std::vector<uint8_t>(kLength));
    std::vector<uint8_t*> parity_ptr;
    for (auto& p : parity) parity_ptr.push_back(p.data());
    for (auto _ : state) {
        ec_encode_data(static_cast<int>(kLength), static_cast<int>(k), static_cast<int>(r), tables.data(),
                       block.data_ptr.data(), parity_ptr.data());
        benchmark::DoNotOptimize(parity_ptr[0][0]);
    }
    if (parity != block.parity) state.SkipWithError("ISA-L's parity differs from the code's");
    state.SetBytesProcessed(state.iterations() * k * kLength);
}
BENCHMARK(BM_IsalEncode)->Apply(Shapes);

void BM_IsalDecode(benchmark::State& state) {
    Block block(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const uint32_t k = block.k, lost = static_cast<uint32_t>(state.range(2));
    std::vector<uint32_t> rows;
    std::vector<const uint8_t*> inputs;
    block.Survivors(lost, &rows, &inputs);
    std::vector<uint8_t*> sources;
    // ec_encode_data takes non-const source pointers but only reads through them.
    for (const uint8_t* p : inputs) sources.push_back(const_cast<uint8_t*>(p));
    std::vector<uint8_t> survivors(k * k), inverse(k * k), decode(k * lost), tables(32 * k * lost);
    std::vector<std::vector<uint8_t>> out(lost, std::vector<uint8_t>(kLength));
    std::vector<uint8_t*> out_ptr;
    for (auto& o : out) out_ptr.push_back(o.data());
    const std::vector<uint8_t>& enc = block.ws.code->enc;
    for (auto _ : state) {
        // Refilled on every pass because gf_invert_matrix destroys its input. Row i must belong to
        // inputs[i].
        for (uint32_t i = 0; i < k; ++i) std::memcpy(&survivors[i * k], &enc[rows[i] * k], k);
        if (gf_invert_matrix(survivors.data(), inverse.data(), static_cast<int>(k)) != 0) {
            state.SkipWithError("singular");
            break;
        }
        // Row i of the inverse rebuilds data packet i from the survivors, so the first rows cover
        // exactly the lost packets.
        for (uint32_t i = 0; i < lost; ++i) std::memcpy(&decode[i * k], &inverse[i * k], k);
        ec_init_tables(static_cast<int>(k), static_cast<int>(lost), decode.data(), tables.data());
        ec_encode_data(static_cast<int>(kLength), static_cast<int>(k), static_cast<int>(lost), tables.data(),
                       sources.data(), out_ptr.data());
        benchmark::DoNotOptimize(out_ptr[0][0]);
    }
    if (out[0] != block.data[0]) state.SkipWithError("ISA-L's rebuilt packet differs");
    state.SetBytesProcessed(state.iterations() * k * kLength);
}
BENCHMARK(BM_IsalDecode)->Apply(Shapes);

// The rebuild alone, the decode matrix made once: the code's DecodeRows
// beside ec_encode_data with the expanded decode rows.
void BM_ReedSolomonDecodeRowsOnly(benchmark::State& state) {
    Block block(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const uint32_t lost = static_cast<uint32_t>(state.range(2));
    std::vector<uint32_t> rows;
    std::vector<const uint8_t*> inputs;
    block.Survivors(lost, &rows, &inputs);
    std::vector<uint32_t> missing(lost), lengths(block.k, kLength);
    std::vector<std::vector<uint8_t>> out(lost, std::vector<uint8_t>(kLength));
    std::vector<uint8_t*> out_ptr;
    for (uint32_t i = 0; i < lost; ++i) {
        missing[i] = i;
        out_ptr.push_back(out[i].data());
    }
    // Leaves the decode matrix in the workspace. DecodeRows is not given the row numbers, so this
    // must run first with the rows that match inputs.
    rs::BuildDecodeMatrix(&block.ws, rows.data());
    for (auto _ : state) {
        rs::DecodeRows(&block.ws, inputs.data(), lengths.data(), out_ptr.data(), missing.data(), lost, false);
        benchmark::DoNotOptimize(out_ptr[0][0]);
    }
    if (out[0] != block.data[0]) state.SkipWithError("rebuilt packet differs");
    state.SetBytesProcessed(state.iterations() * block.k * kLength);
}
BENCHMARK(BM_ReedSolomonDecodeRowsOnly)->Apply(Shapes);

void BM_IsalDecodeRowsOnly(benchmark::State& state) {
    Block block(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const uint32_t k = block.k, lost = static_cast<uint32_t>(state.range(2));
    std::vector<uint32_t> rows;
    std::vector<const uint8_t*> inputs;
    block.Survivors(lost, &rows, &inputs);
    std::vector<uint8_t*> sources;
    for (const uint8_t* p : inputs) sources.push_back(const_cast<uint8_t*>(p));
    std::vector<uint8_t> survivors(k * k), inverse(k * k), tables(32 * k * lost);
    for (uint32_t i = 0; i < k; ++i) std::memcpy(&survivors[i * k], &block.ws.code->enc[rows[i] * k], k);
    gf_invert_matrix(survivors.data(), inverse.data(), static_cast<int>(k));
    // The lost packets are the first ones, so their rows lie together at the start of inverse and
    // need no copy.
    ec_init_tables(static_cast<int>(k), static_cast<int>(lost), inverse.data(), tables.data());
    std::vector<std::vector<uint8_t>> out(lost, std::vector<uint8_t>(kLength));
    std::vector<uint8_t*> out_ptr;
    for (auto& o : out) out_ptr.push_back(o.data());
    for (auto _ : state) {
        ec_encode_data(static_cast<int>(kLength), static_cast<int>(k), static_cast<int>(lost), tables.data(),
                       sources.data(), out_ptr.data());
        benchmark::DoNotOptimize(out_ptr[0][0]);
    }
    if (out[0] != block.data[0]) state.SkipWithError("ISA-L's rebuilt packet differs");
    state.SetBytesProcessed(state.iterations() * k * kLength);
}
BENCHMARK(BM_IsalDecodeRowsOnly)->Apply(Shapes);

}  // namespace
BENCHMARK_MAIN();
