/*
 * Keeps a process-wide table of shader programs keyed by name, and turns a name and stage into a
 * small checksummed blob and back. Registration stores its own copy of a description, and lookup
 * hands out a pointer to that copy, both under one lock. Encoding and parsing never consult the
 * table, so a blob that parses can still name an unregistered program; the name has to be looked
 * up as a separate step.
 */
#include "compat/gpu/program.h"

#include <map>
#include <memory>
#include <mutex>

namespace compat::gpu {
namespace {

std::mutex& registry_lock() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::unique_ptr<program_desc>, std::less<>>& registry() {
    // Allocated once and never deleted, so code that runs during static destruction can still use
    // the map and the descriptions in it.
    static auto* r = new std::map<std::string, std::unique_ptr<program_desc>, std::less<>>();
    return *r;
}

uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

bool same_signature(const std::vector<signature_element>& a, const std::vector<signature_element>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].semantic != b[i].semantic || a[i].format != b[i].format) return false;
    return true;
}

}  // namespace

bool register_program(const program_desc& desc) {
    // The blob stores the name's length in two bytes, so a longer name could not be encoded whole.
    if (desc.name.empty() || desc.name.size() > 0xFFFF) return false;
    const bool has_function = (desc.stage == program_stage::vertex && desc.vertex) ||
                              (desc.stage == program_stage::pixel && desc.pixel) ||
                              (desc.stage == program_stage::compute && desc.compute);
    if (!has_function) return false;
    std::lock_guard lock(registry_lock());
    auto it = registry().find(desc.name);
    if (it != registry().end()) {
        const program_desc& old = *it->second;
        return old.stage == desc.stage && old.shader_model == desc.shader_model && old.vertex == desc.vertex && old.pixel == desc.pixel &&
               old.compute == desc.compute && same_signature(old.inputs, desc.inputs) &&
               same_signature(old.outputs, desc.outputs);
    }
    registry().emplace(desc.name, std::make_unique<program_desc>(desc));
    return true;
}

const program_desc* find_program(std::string_view name) {
    std::lock_guard lock(registry_lock());
    auto it = registry().find(name);
    // The pointer stays valid after the lock is released: entries are never removed or replaced,
    // and the map owns each description through a unique_ptr whose target does not move.
    return it == registry().end() ? nullptr : it->second.get();
}

std::vector<uint8_t> program_code(std::string_view name, program_stage stage) {
    std::vector<uint8_t> out{'V', 'G', 'P', 'M', 1, static_cast<uint8_t>(stage)};
    const size_t n = name.size() > 0xFFFF ? 0xFFFF : name.size();
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
    const uint32_t sum = fnv1a(out.data(), out.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    return out;
}

bool parse_program_code(const void* code, size_t size, std::string& name, program_stage& stage) {
    if (!code || size < 12) return false;
    const auto* p = static_cast<const uint8_t*>(code);
    if (p[0] != 'V' || p[1] != 'G' || p[2] != 'P' || p[3] != 'M' || p[4] != 1) return false;
    if (p[5] < 1 || p[5] > 3) return false;
    const size_t n = p[6] | (size_t{p[7]} << 8);
    // The size must match exactly, which also keeps the reads below in bounds. A four-letter name
    // needs 8 + 4 + 4 = 16 bytes.
    if (size != 8 + n + 4) return false;
    uint32_t sum = 0;
    for (int i = 0; i < 4; ++i) sum |= uint32_t{p[8 + n + i]} << (8 * i);
    if (sum != fnv1a(p, 8 + n)) return false;
    name.assign(reinterpret_cast<const char*>(p + 8), n);
    stage = static_cast<program_stage>(p[5]);
    return true;
}

}  // namespace compat::gpu
