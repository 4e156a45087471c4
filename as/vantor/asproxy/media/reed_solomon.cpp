/*
 * Reed-Solomon erasure coding over GF(2^8): parity packets are computed from k data packets, and
 * lost data packets are rebuilt from any k packets that arrived. A code is an n by k matrix whose
 * top k rows are the identity; GetRsCode builds it once per size, caches it and attaches it to the
 * workspace. BuildDecodeMatrix then picks the rows that arrived and inverts them, and DecodeRows
 * multiplies the inputs by the rows of the missing packets, so the calls must come in that order.
 * The field tables and the cache are shared by all callers and set up under one lock.
 */
#include "as/vantor/asproxy/media/reed_solomon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "as/vantor/asproxy/media/gf_mul_add_kernels.h"

namespace rs {

namespace {

// With x^8 replaced by the lower terms, x^8 = 1 + x^2 + x^3 + x^4, which is 1 + 4 + 8 + 16 = 29,
// the value BuildTables collects in exp[8].
constexpr const char* kPolynomial = "101110001";  // coefficients of x^0 .. x^8

std::mutex& CacheLock() {
    static std::mutex lock;
    return lock;
}

std::map<uint32_t, std::unique_ptr<RsCode>>& Cache() {
    static std::map<uint32_t, std::unique_ptr<RsCode>> cache;
    return cache;
}

// Null until InitFieldTables has run. Mul, AddMultiple and the two inversions read it without a
// check or a lock, so their callers must have run that first.
FieldTables* g_tables = nullptr;

void BuildTables(FieldTables* t) {
    uint8_t mask = 1;
    t->exp[8] = 0;
    for (int i = 0; i < 8; ++i, mask = static_cast<uint8_t>(mask << 1)) {
        t->exp[i] = mask;
        t->log[t->exp[i]] = i;
        if (kPolynomial[i] == '1') t->exp[8] ^= mask;
    }
    t->log[t->exp[8]] = 8;
    for (int i = 9; i < 255; ++i) {
        const uint8_t prev = t->exp[i - 1];
        // Multiplies by x: shift left, and fold a lost top bit back in as exp[8]. After 232 comes
        // 208 ^ 29 = 205.
        t->exp[i] = static_cast<uint8_t>((prev << 1) ^ ((prev & 0x80) != 0 ? t->exp[8] : 0));
        t->log[t->exp[i]] = i;
    }
    // Zero has no logarithm; 255 is a filler, and products with zero are handled apart.
    t->log[0] = 255;
    for (int i = 0; i < 255; ++i) t->exp[i + 255] = t->exp[i];
    t->inv[0] = 0;
    t->inv[1] = 1;
    // Exponents add up to 255, which is the same as 0: 2 has logarithm 1, so its inverse is
    // exp[254] = 142.
    for (int x = 2; x < 256; ++x) t->inv[x] = t->exp[255 - t->log[x]];
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const int s = t->log[a] + t->log[b];
            // Brings the sum of two logarithms, at most 508, back into the table without a
            // division. A sum of 300 becomes 1 + 44 = 45, that is 300 - 255.
            t->mul[a][b] = (a == 0 || b == 0) ? 0 : t->exp[(s >> 8) + (s & 255)];
        }
}

inline uint8_t Mul(uint8_t a, uint8_t b) { return g_tables->mul[a][b]; }

// outs[i] = sum over j < k of rows[i][j] x inputs[j] over `longest` bytes,
// each input over its own length (`variable`) or lengths[0]; the outputs in
// groups of the dot-product kernel's width. False when no room for the
// lookup tables could be had.
bool DotProducts(uint8_t* const* outs, const uint8_t* const* rows, uint32_t count, const uint8_t* const* inputs,
                 const uint32_t* lengths, uint32_t k, uint32_t longest, bool variable) {
    constexpr uint32_t kWidth = kernels::gf_dot_product::kMaxOutputs;
    if (k == 0 || k > 256) return false;
    uint32_t source_lengths[256];
    for (uint32_t j = 0; j < k; ++j) source_lengths[j] = variable ? lengths[j] : lengths[0];
    // Room for one full group of outputs with 32 table bytes per output and input. Decoding stays
    // within it; only encoding with a larger k needs the heap.
    alignas(32) uint8_t local[kWidth * kMaxDecodeRows * 32];
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* tables = local;
    if (k > kMaxDecodeRows) {
        heap.reset(new (std::nothrow) uint8_t[static_cast<size_t>(kWidth) * k * 32]);
        if (!heap) return false;
        tables = heap.get();
    }
    const auto& dot = kernels::gf_dot_product::active();
    for (uint32_t first = 0; first < count; first += kWidth) {
        const uint32_t n = std::min(kWidth, count - first);
        for (uint32_t o = 0; o < n; ++o)
            for (uint32_t j = 0; j < k; ++j)
                kernels::gf_nibble_tables(g_tables->mul[rows[first + o][j]], tables + (o * k + j) * 32);
        dot.fn(outs + first, n, inputs, source_lengths, tables, k, longest);
    }
    return true;
}

}  // namespace

// May be called any number of times; only the first call builds. The pointer is set after the
// tables are complete, and later callers pass through the same lock, so they see finished tables.
int InitFieldTables() {
    std::lock_guard<std::mutex> hold(CacheLock());
    if (g_tables != nullptr) return 0;
    static FieldTables tables;
    BuildTables(&tables);
    g_tables = &tables;
    Cache();  // constructed before the clean-up is registered, so it outlives it
    std::atexit(&FreeRsCodes);
    return 0;
}

// Workspaces hold plain pointers into the cache, so after this each must call GetRsCode again
// before it decodes.
void FreeRsCodes() {
    std::lock_guard<std::mutex> hold(CacheLock());
    Cache().clear();
}

// Addition in this field is XOR. The output must not overlap either input, as cells are written
// while later ones still read both.
void MatrixMultiply(const uint8_t* a, const uint8_t* b, uint8_t* c, uint32_t rows, uint32_t inner, uint32_t columns) {
    InitFieldTables();
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t col = 0; col < columns; ++col) {
            uint8_t acc = 0;
            for (uint32_t j = 0; j < inner; ++j) acc ^= Mul(a[r * inner + j], b[j * columns + col]);
            c[r * columns + col] = acc;
        }
}

const FieldTables& Field() {
    InitFieldTables();
    return *g_tables;
}

// The remainder modulo 255, using that 256 leaves 1. For 1000: 745 splits into 2 and 233, giving
// 235.
uint32_t ReduceExponent(uint32_t x) {
    while (x > 254) x = ((x - 255) >> 8) + ((x - 255) & 255);
    return x;
}

void AddMultiple(uint8_t* dst, const uint8_t* src, uint8_t c, uint32_t length) {
    if (c == 0) return;
    kernels::gf_mul_add::active().fn(dst, src, g_tables->mul[c], length);
}

// Inverts in place a matrix whose row i holds the powers of a point p[i], read from column 1. The
// points must be distinct and p[0] must be 0, as NewRsCode arranges, because the coefficient loop
// leaves out products with p[0]. This takes on the order of k^2 steps, against k^3 for
// InvertMatrix.
int InvertVandermonde(uint8_t* m, uint32_t k) {
    if (k == 1) return 0;
    if (k == 0 || k > 255) return 1;
    uint8_t c[255] = {}, b[255] = {}, p[255] = {};
    for (uint32_t i = 0; i < k; ++i) p[i] = m[i * k + 1];
    c[k - 1] = p[0];
    for (uint32_t i = 1; i < k; ++i) {
        const uint8_t pi = p[i];
        // Multiplies the polynomial by (x + pi). Going upwards matters: c[j] needs c[j + 1] from
        // before this factor.
        for (uint32_t j = k - i; j <= k - 2; ++j) c[j] ^= Mul(pi, c[j + 1]);
        c[k - 1] ^= pi;
    }
    for (uint32_t row = 0; row < k; ++row) {
        const uint8_t x = p[row];
        uint8_t t = 1;
        b[k - 1] = 1;
        // Divides the polynomial by (x + p[row]), leaving the quotient in b, and evaluates that
        // quotient at the same point in t. Scaled by 1 / t it is 1 at this point and 0 at the
        // others, so its coefficients form one column of the inverse.
        for (int32_t i = static_cast<int32_t>(k) - 2; i >= 0; --i) {
            b[i] = c[i + 1] ^ Mul(x, b[i + 1]);
            t = Mul(x, t) ^ b[i];
        }
        const uint8_t scale = g_tables->inv[t];
        for (uint32_t col = 0; col < k; ++col) m[col * k + row] = Mul(scale, b[col]);
    }
    return 0;
}

// Gauss-Jordan elimination in place. Returns 1 for a singular matrix, and m is then left partly
// reduced.
int InvertMatrix(uint8_t* m, uint32_t k) {
    if (k == 0 || k > 255) return 1;
    uint8_t count[255] = {};
    uint32_t pair_row[255] = {}, pair_col[255] = {};
    uint8_t unit[255] = {};
    for (uint32_t col = 0; col < k; ++col) {
        int32_t irow = -1, icol = -1;
        // The diagonal is tried first because it needs no row swap; otherwise any non-zero cell in
        // an unused row and column will do.
        if (count[col] != 1 && m[col * k + col] != 0) {
            irow = icol = static_cast<int32_t>(col);
        } else {
            for (uint32_t r = 0; r < k && icol < 0; ++r) {
                if (count[r] == 1) continue;
                for (uint32_t x = 0; x < k; ++x) {
                    if (count[x] == 0) {
                        if (m[r * k + x] != 0) {
                            irow = static_cast<int32_t>(r);
                            icol = static_cast<int32_t>(x);
                            break;
                        }
                    } else if (count[x] > 1) {
                        return 1;
                    }
                }
            }
            if (icol < 0) return 1;
        }
        ++count[icol];
        if (irow != icol)
            for (uint32_t x = 0; x < k; ++x) std::swap(m[irow * k + x], m[icol * k + x]);
        pair_row[col] = static_cast<uint32_t>(irow);
        pair_col[col] = static_cast<uint32_t>(icol);
        uint8_t* pivot_row = m + icol * k;
        uint8_t c = pivot_row[icol];
        if (c == 0) return 1;
        if (c != 1) {
            c = g_tables->inv[c];
            // Setting the pivot to 1 before scaling leaves its inverse in that cell, which is how
            // the result grows inside m without a second matrix.
            pivot_row[icol] = 1;
            for (uint32_t x = 0; x < k; ++x) pivot_row[x] = Mul(c, pivot_row[x]);
        }
        unit[icol] = 1;
        // If the pivot row is already a unit row, elimination would put each cell back as it was.
        // Data packets that arrived give such rows, so they cost little.
        if (std::memcmp(pivot_row, unit, k) != 0) {
            for (uint32_t r = 0; r < k; ++r) {
                if (r == static_cast<uint32_t>(icol)) continue;
                uint8_t* row = m + r * k;
                const uint8_t e = row[icol];
                row[icol] = 0;
                AddMultiple(row, pivot_row, e, k);
            }
        }
        unit[icol] = 0;
    }
    // Row swaps during elimination come out as column swaps of the inverse, and must be undone
    // last to first.
    for (int32_t col = static_cast<int32_t>(k) - 1; col >= 0; --col) {
        const uint32_t a = pair_row[col], b = pair_col[col];
        if (a >= k || b >= k) return 1;
        if (a != b)
            for (uint32_t r = 0; r < k; ++r) std::swap(m[r * k + a], m[r * k + b]);
    }
    return 0;
}

int NewRsCode(RsDecodeWorkspace* ws, uint32_t n, uint32_t k, RsCode* out) {
    InitFieldTables();
    if (ws == nullptr || out == nullptr || k == 0 || k > 255 || n > 256 || k > n) return 1;
    const size_t cells = static_cast<size_t>(n) * k;
    if (ws->scratch.size() < cells) {
        try {
            ws->scratch.resize(cells);
        } catch (const std::bad_alloc&) {
            return 1;
        }
    }
    uint8_t* t = ws->scratch.data();
    std::memset(t, 0, k);
    t[0] = 1;
    // Row 0 stands for the point 0, and row r for the point exp[r - 1]. With n at most 256 all
    // points differ, so any k rows can be inverted.
    for (uint32_t r = 1; r < n; ++r)
        for (uint32_t c = 0; c < k; ++c) t[r * k + c] = g_tables->exp[ReduceExponent((r - 1) * c)];
    if (InvertVandermonde(t, k) != 0) return 1;
    try {
        out->enc.assign(cells, 0);
    } catch (const std::bad_alloc&) {
        return 1;
    }
    out->k = k;
    out->n = n;
    // Parity rows: the lower rows of T times the inverted top block.
    MatrixMultiply(t + static_cast<size_t>(k) * k, t, out->enc.data() + static_cast<size_t>(k) * k, n - k, k, k);
    for (uint32_t r = 0; r < k; ++r) out->enc[r * k + r] = 1;
    return 0;
}

int GetRsCode(RsDecodeWorkspace* ws, uint32_t n, uint32_t k) {
    if (ws == nullptr) return 1;
    InitFieldTables();
    // n is at most 256, so it stays clear of k: n = 12 and k = 10 give 655372. Sizes that
    // NewRsCode refuses are not stored.
    const uint32_t key = n | k << 16;
    {
        std::lock_guard<std::mutex> hold(CacheLock());
        const auto it = Cache().find(key);
        if (it != Cache().end()) {
            ws->code = it->second.get();
            return 0;
        }
    }
    // Built with the lock released: NewRsCode takes the same lock through InitFieldTables and
    // would otherwise block on itself.
    std::unique_ptr<RsCode> built(new (std::nothrow) RsCode);
    if (!built || NewRsCode(ws, n, k, built.get()) != 0) return 1;
    std::lock_guard<std::mutex> hold(CacheLock());
    auto& slot = Cache()[key];
    if (!slot) slot = std::move(built);  // else another caller stored it first: use theirs
    ws->code = slot.get();
    return 0;
}

// rows[i] is the code row that input i carries: below k a data packet, from k up a parity packet.
// With k = 3 and packet 1 replaced by the first parity packet, rows is 0, 3, 2. A row given twice
// makes the matrix singular, and the call returns 1.
int BuildDecodeMatrix(RsDecodeWorkspace* ws, const uint32_t* rows) {
    if (ws == nullptr || ws->code == nullptr || rows == nullptr) return 1;
    const RsCode& code = *ws->code;
    const uint32_t k = code.k;
    if (k > kMaxDecodeRows) return 1;
    for (uint32_t i = 0; i < k; ++i) {
        uint8_t* row = ws->matrix + i * k;
        if (rows[i] < k) {
            std::memset(row, 0, k);
            row[rows[i]] = 1;
        } else if (rows[i] < code.n) {
            std::memcpy(row, code.enc.data() + rows[i] * k, k);
        } else {
            return 1;
        }
    }
    ws->rows = k;
    return InvertMatrix(ws->matrix, k);
}

int DecodeRows(RsDecodeWorkspace* ws, const uint8_t* const* inputs, const uint32_t* lengths, uint8_t* const* outputs,
               const uint32_t* missing, uint32_t count, bool variable) {
    if (ws == nullptr || ws->code == nullptr || ws->rows != ws->code->k) return 1;
    const uint32_t k = ws->code->k;
    uint32_t longest = lengths[0];
    if (variable)
        for (uint32_t j = 0; j < k; ++j) longest = std::max(longest, lengths[j]);
    if (count > k) return 1;
    const uint8_t* rows[kMaxDecodeRows];
    for (uint32_t i = 0; i < count; ++i) {
        if (missing[i] >= k) return 1;
        // Row m of the inverse expresses data packet m through the inputs, so the inputs must be
        // in the order given to BuildDecodeMatrix.
        rows[i] = ws->matrix + missing[i] * k;
    }
    return DotProducts(outputs, rows, count, inputs, lengths, k, longest, variable) ? 0 : 1;
}

int DecodePayloads(RsDecodeWorkspace* ws, const uint32_t* rows, const uint8_t* const* inputs, const uint32_t* lengths,
                   uint8_t* const* outputs, const uint32_t* missing, uint32_t count) {
    if (BuildDecodeMatrix(ws, rows) != 0) return 1;
    return DecodeRows(ws, inputs, lengths, outputs, missing, count, true);
}

// Rebuilds a two-byte value per missing packet with the same matrix as the payloads; one length
// serves all inputs.
int DecodeLengths(RsDecodeWorkspace* ws, const uint32_t* rows, const uint8_t* const* inputs, uint8_t* const* outputs,
                  const uint32_t* missing, uint32_t count) {
    if (BuildDecodeMatrix(ws, rows) != 0) return 1;
    const uint32_t two = 2;
    return DecodeRows(ws, inputs, &two, outputs, missing, count, false);
}

// Writes n - k parity packets, each as long as the longest data packet, so every parity buffer
// needs that much room. Without variable, only lengths[0] is read.
int EncodeParity(const RsCode* code, const uint8_t* const* data, uint8_t* const* parity, const uint32_t* lengths,
                 bool variable) {
    if (code == nullptr || data == nullptr || parity == nullptr || lengths == nullptr) return 1;
    InitFieldTables();
    const uint32_t k = code->k;
    uint32_t longest = lengths[0];
    if (variable)
        for (uint32_t j = 0; j < k; ++j) longest = std::max(longest, lengths[j]);
    const uint32_t r = code->n - k;
    const uint8_t* rows[256];
    for (uint32_t i = 0; i < r; ++i) rows[i] = code->enc.data() + (k + i) * k;
    return DotProducts(parity, rows, r, data, lengths, k, longest, variable) ? 0 : 1;
}

}  // namespace rs
