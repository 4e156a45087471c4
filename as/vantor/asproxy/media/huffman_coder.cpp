/*
 * Compresses a byte buffer with a prefix code built from its own byte counts, and expands such
 * streams again. Encoding counts bytes, merges the counts into a tree, reads each code off the
 * path from leaf to root, then writes the header, the table and the packed bits. Decoding rebuilds
 * a tree from the table and walks it one bit at a time, returning to the root after each leaf. The
 * file functions read their whole input into memory and pass it to the memory functions, whose
 * malloc buffers they free after writing.
 */
#include "as/vantor/asproxy/media/huffman_coder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "as/vantor/asproxy/media/byte_order.h"

namespace {

// A binary tree with 256 leaves has 255 inner nodes, hence 511; the cap stops a hostile or broken
// table from growing the tree without bound.
constexpr size_t kMaxNodes = 511;  // a full code over 256 leaves

// A child of -1 means no branch; other values index the node vector, and indices stay valid when
// that vector reallocates.
struct Node {
    bool leaf = false;
    uint8_t value = 0;
    int32_t child[2] = {-1, -1};
};

// Reads k bytes at *at: needs *at within the input and *at + k strictly
// inside it (a table is always followed by data).
bool Take(uint32_t length, uint32_t* at, uint32_t k) {
    // The sum is widened to 64 bits so that it cannot wrap. Equality is refused too, so after a
    // successful read at least one byte remains.
    if (*at > length || uint64_t{*at} + k >= length) return false;
    *at += k;
    return true;
}

// Rebuilds the decoding tree, with the root at index 0, and leaves *at on the first coded byte. On
// false the outputs may be partly filled, so callers must discard them.
bool ReadCodeTable(const uint8_t* in, uint32_t length, std::vector<Node>* tree, uint32_t* decoded, uint32_t* at) {
    *at = 0;
    if (!Take(length, at, 4)) return false;
    const uint32_t entries = asproxy_wire::be32(in);
    if (!Take(length, at, 4)) return false;
    *decoded = asproxy_wire::be32(in + 4);
    tree->assign(1, Node{});
    for (uint32_t e = 0; e < entries; ++e) {
        const uint32_t head = *at;
        if (!Take(length, at, 2)) return false;
        const uint8_t value = in[head];
        const uint32_t bits = in[head + 1];
        const uint32_t code_at = *at;
        // Code bits are padded to whole bytes: a 9-bit code takes (9 + 7) / 8 = 2 bytes. Checking
        // them here keeps the bit loop's reads inside the input.
        if (!Take(length, at, (bits + 7) / 8)) return false;
        int32_t node = 0;
        for (uint32_t i = 0; i < bits; ++i) {
            if ((*tree)[node].leaf) return false;  // a code through a leaf
            const int bit = (in[code_at + i / 8] >> (i % 8)) & 1;
            int32_t next = (*tree)[node].child[bit];
            if (next < 0) {
                if (tree->size() >= kMaxNodes) return false;
                Node made;
                // Only the node made for a code's last bit becomes a leaf; the ones before it are
                // inner nodes that later codes may share.
                if (i + 1 == bits) {
                    made.leaf = true;
                    made.value = value;
                }
                tree->push_back(made);
                next = static_cast<int32_t>(tree->size() - 1);
                (*tree)[node].child[bit] = next;
            }
            node = next;
        }
    }
    return true;
}

struct Code {
    uint32_t bits = 0;
    // With 256 leaves the deepest path has 255 branches, so the length fits the table's single
    // byte and the bits fit 32 bytes.
    std::array<uint8_t, 32> data{};  // up to 255 bits
};

// Builds the codes of the input's byte values; false for empty input.
bool BuildCodes(const uint8_t* in, uint32_t length, std::array<Code, 256>* codes, std::array<bool, 256>* used) {
    struct Tree {
        uint32_t count;
        int32_t node;  // index into nodes
    };
    struct BuildNode {
        int32_t parent = -1;
        int bit = 0;
        bool leaf = false;
        uint8_t value = 0;
    };
    std::array<uint32_t, 256> counts{};
    for (uint32_t i = 0; i < length; ++i) ++counts[in[i]];
    std::vector<BuildNode> nodes;
    std::vector<Tree> slots;
    for (int v = 0; v < 256; ++v) {
        (*used)[v] = counts[v] != 0;
        if (counts[v] == 0) continue;
        BuildNode leaf;
        leaf.leaf = true;
        leaf.value = static_cast<uint8_t>(v);
        nodes.push_back(leaf);
        slots.push_back({counts[v], static_cast<int32_t>(nodes.size() - 1)});
    }
    if (slots.empty()) return false;
    auto by_count = [](const Tree& a, const Tree& b) { return a.count < b.count; };
    std::stable_sort(slots.begin(), slots.end(), by_count);
    while (slots.size() > 1) {
        BuildNode inner;
        nodes.push_back(inner);
        const int32_t id = static_cast<int32_t>(nodes.size() - 1);
        nodes[slots[0].node].parent = id;
        nodes[slots[0].node].bit = 0;
        nodes[slots[1].node].parent = id;
        nodes[slots[1].node].bit = 1;
        const Tree merged{slots[0].count + slots[1].count, id};
        slots.erase(slots.begin(), slots.begin() + 2);
        // Placed in front before a stable sort, a merged tree precedes others of equal count,
        // which makes the codes repeatable for a given input.
        slots.insert(slots.begin(), merged);
        std::stable_sort(slots.begin(), slots.end(), by_count);
    }
    for (const BuildNode& n : nodes) {
        if (!n.leaf) continue;
        Code& c = (*codes)[n.value];
        std::vector<int> path;  // leaf upwards
        // Parent links run upwards, so bits are gathered last first and reversed afterwards. The
        // pointers into nodes hold because nothing is added to it in this loop.
        for (const BuildNode* at = &n; at->parent >= 0; at = &nodes[at->parent]) path.push_back(at->bit);
        std::reverse(path.begin(), path.end());
        c.bits = static_cast<uint32_t>(path.size());
        for (size_t i = 0; i < path.size(); ++i)
            if (path[i]) c.data[i / 8] = static_cast<uint8_t>(c.data[i / 8] | 1u << (i % 8));
    }
    return true;
}

// A short read means end of file or an error, and ferror tells them apart. The size limit keeps
// the callers' casts to 32 bits lossless.
bool ReadAll(std::FILE* f, std::vector<uint8_t>* out) {
    uint8_t chunk[4096];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f);
        out->insert(out->end(), chunk, chunk + n);
        if (out->size() > 0xFFFFFFFFu) return false;
        if (n < sizeof chunk) return std::ferror(f) == 0;
    }
}

}  // namespace

// The outputs are set only on success, when the caller takes over the buffer.
int HuffmanDecodeMemory(const uint8_t* in, uint32_t length, uint8_t** out, uint32_t* size, uint32_t max_decoded) {
    if (in == nullptr || out == nullptr || size == nullptr) return huffman_result::failed;
    std::vector<Node> tree;
    uint32_t decoded = 0, at = 0;
    if (!ReadCodeTable(in, length, &tree, &decoded, &at)) return huffman_result::failed;
    if (decoded > max_decoded) return huffman_result::failed;
    const uint64_t coded = length - at;
    // Each output byte uses at least one bit, so a header claiming 1000 bytes over 3 coded bytes
    // allocates only 24.
    const uint32_t capacity = static_cast<uint32_t>(std::min<uint64_t>(decoded, coded * 8));
    auto* buffer = static_cast<uint8_t*>(std::malloc(capacity == 0 ? 1 : capacity));
    if (buffer == nullptr) return huffman_result::failed;
    uint32_t produced = 0;
    int32_t node = 0;
    // Stopping at capacity keeps the padding bits of the last byte from being decoded as further
    // values.
    for (uint32_t i = at; i < length && produced < capacity; ++i) {
        for (int b = 0; b < 8 && produced < capacity; ++b) {
            node = tree[node].child[(in[i] >> b) & 1];
            if (node < 0) {
                std::free(buffer);
                return huffman_result::failed;
            }
            if (tree[node].leaf) {
                buffer[produced++] = tree[node].value;
                node = 0;
            }
        }
    }
    *out = buffer;
    *size = produced;
    return huffman_result::ok;
}

int HuffmanEncodeMemory(const uint8_t* in, uint32_t length, uint8_t** out, uint32_t* size) {
    if (in == nullptr || out == nullptr || size == nullptr) return huffman_result::failed;
    std::array<Code, 256> codes{};
    std::array<bool, 256> used{};
    if (!BuildCodes(in, length, &codes, &used)) return huffman_result::failed;
    // Reserves the 8 header bytes, filled in once the number of entries is known.
    std::vector<uint8_t> stream(8);
    uint32_t entries = 0;
    for (int v = 0; v < 256; ++v) {
        if (!used[v]) continue;
        ++entries;
        stream.push_back(static_cast<uint8_t>(v));
        stream.push_back(static_cast<uint8_t>(codes[v].bits));
        stream.insert(stream.end(), codes[v].data.begin(), codes[v].data.begin() + (codes[v].bits + 7) / 8);
    }
    asproxy_wire::put32(stream.data(), entries);
    asproxy_wire::put32(stream.data() + 4, length);
    uint8_t pending = 0;
    int filled = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const Code& c = codes[in[i]];
        for (uint32_t b = 0; b < c.bits; ++b) {
            // Bits fill each byte from the lowest up: "abcc" yields 0, 0, 0, 1, 1, 1, packed as
            // 0x38.
            pending = static_cast<uint8_t>(pending | ((c.data[b / 8] >> (b % 8)) & 1) << filled);
            if (++filled == 8) {
                stream.push_back(pending);
                pending = 0;
                filled = 0;
            }
        }
    }
    if (filled != 0) stream.push_back(pending);
    if (stream.size() > 0xFFFFFFFFu) return huffman_result::failed;
    auto* buffer = static_cast<uint8_t*>(std::malloc(stream.size()));
    if (buffer == nullptr) return huffman_result::failed;
    std::memcpy(buffer, stream.data(), stream.size());
    *out = buffer;
    *size = static_cast<uint32_t>(stream.size());
    return huffman_result::ok;
}

int HuffmanEncodeFile(std::FILE* input, std::FILE* output) {
    if (input == nullptr || output == nullptr) return huffman_result::failed;
    std::vector<uint8_t> data;
    if (!ReadAll(input, &data) || data.empty()) return huffman_result::failed;
    uint8_t* stream = nullptr;
    uint32_t size = 0;
    if (HuffmanEncodeMemory(data.data(), static_cast<uint32_t>(data.size()), &stream, &size) != 0)
        return huffman_result::failed;
    const bool written = std::fwrite(stream, 1, size, output) == size;
    std::free(stream);
    return written ? huffman_result::ok : huffman_result::failed;
}

int HuffmanDecodeFile(std::FILE* input, std::FILE* output) {
    if (input == nullptr || output == nullptr) return huffman_result::failed;
    std::vector<uint8_t> data;
    if (!ReadAll(input, &data)) return huffman_result::failed;
    uint8_t* decoded = nullptr;
    uint32_t size = 0;
    if (HuffmanDecodeMemory(data.data(), static_cast<uint32_t>(data.size()), &decoded, &size, 0xFFFFFFFFu) != 0)
        return huffman_result::failed;
    // An empty result counts as written without calling fwrite.
    const bool written = size == 0 || std::fwrite(decoded, 1, size, output) == size;
    std::free(decoded);
    return written ? huffman_result::ok : huffman_result::failed;
}
