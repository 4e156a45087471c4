// Writer of the binary form: one object per value and per dictionary key,
// numbered in pre-order, nothing shared.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/locale/encoding_utf.hpp>

#include "as/vantor/server/plist/plist_date.h"
#include "as/vantor/server/plist/plist_error.h"
#include "as/vantor/server/plist/plist_forms.h"
#include "as/vantor/server/plist/plist_value.h"

namespace Plist::detail {
namespace {

// Largest count add() lets the list reach, 2^31 - 1, so an index always fits the uint32_t that
// refs are stored in.
constexpr uint64_t kMaxObjects = 0x7FFFFFFF;

// Zero still takes one byte, and the n < 8 test comes first so that the shift never reaches 64
// bits, which would be undefined. 255 gives 1, 256 gives 2.
unsigned bytesNeeded(uint64_t v) {
    unsigned n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return n;
}

void putBigEndian(std::string& out, uint64_t v, unsigned width) {
    for (unsigned i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The marker's low nibble holds the base-2 logarithm of the byte count: 300 needs two bytes, so it
// becomes 0x11 0x01 0x2C.
void putInteger(std::string& out, uint64_t u) {
    unsigned log2 = 3;
    if (u <= 0xFF) log2 = 0;
    else if (u <= 0xFFFF) log2 = 1;
    else if (u <= 0xFFFFFFFFu) log2 = 2;
    out += static_cast<char>(0x10 | log2);
    putBigEndian(out, u, 1u << log2);
}

// Values from 2^63 up take the 16-byte form (signed, as every reader takes it);
// the others the smallest of 1, 2, 4 and 8 bytes that holds them (negative
// values always 8).
void putInteger(std::string& out, IntegerValue value) {
    if (value.fitsSigned()) return putInteger(out, value.bits);
    // Nibble 4 means 2^4 = 16 bytes. The upper eight are zero, which keeps a value with its top
    // bit set from being read as negative.
    out += '\x14';
    out.append(8, '\0');
    putBigEndian(out, value.bits, 8);
}

// Marker with a count in its low nibble, or nibble 15 and an integer object.
void putCounted(std::string& out, unsigned type, uint64_t count) {
    // Nibble 15 is the escape, so a count of 15 already needs the integer object. A 20-byte ASCII
    // string starts 0x5F 0x10 0x14, a 14-byte one just 0x5E.
    if (count < 15) {
        out += static_cast<char>((type << 4) | count);
    } else {
        out += static_cast<char>((type << 4) | 0x0F);
        putInteger(out, count);
    }
}

void putString(std::string& out, const std::string& text) {
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // The count is in bytes for the ASCII form but in UTF-16 units for the other, where a
    // character beyond U+FFFF counts as two.
    if (ascii) {
        putCounted(out, 0x5, text.size());
        out += text;
        return;
    }
    // Invalid UTF-8 sequences are left out, so that the count always matches.
    const std::u16string units = boost::locale::conv::utf_to_utf<char16_t>(text, boost::locale::conv::skip);
    putCounted(out, 0x6, units.size());
    for (const char16_t unit : units) putBigEndian(out, unit, 2);
}

void putDouble(std::string& out, unsigned marker, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    out += static_cast<char>(marker);
    putBigEndian(out, bits, 8);
}

// Exactly one of value and key is set. Both point into the tree given to write(), which must stay
// alive and unchanged until the bytes are built. For a dictionary, refs holds all key indices,
// then all value indices.
struct Object {
    const boost::any* value;  // null for a dictionary key
    const std::string* key;
    std::vector<uint32_t> refs;
};

// Works in two passes: flatten() numbers the whole tree, then putObject() emits the objects in
// that order. The split is needed because the width of a reference depends on the final object
// count. objects_ is never cleared, so each document takes a fresh writer.
class BinaryWriter {
public:
    std::string write(const boost::any& root) {
        flatten(root, 0);
        // The width must hold the highest index, not the count: 256 objects still use one byte,
        // 257 need two. The list has at least the root here, so the subtraction can't wrap.
        refWidth_ = bytesNeeded(objects_.size() - 1);
        std::string out = "bplist00";
        std::vector<uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (const Object& object : objects_) {
            offsets.push_back(out.size());
            putObject(out, object);
        }
        const uint64_t tablePos = out.size();
        // Offsets only grow, so the last one decides the width for the whole table.
        const unsigned offsetWidth = bytesNeeded(offsets.back());
        for (const uint64_t offset : offsets) putBigEndian(out, offset, offsetWidth);
        // The 32-byte trailer starts here: six zero bytes, the two widths, then the object count,
        // the root's index and the table position in 8 bytes each. The root is index 0 because
        // flatten() adds it first.
        out.append(6, '\0');
        out += static_cast<char>(offsetWidth);
        out += static_cast<char>(refWidth_);
        putBigEndian(out, objects_.size(), 8);
        putBigEndian(out, 0, 8);
        putBigEndian(out, tablePos, 8);
        return out;
    }

private:
    uint32_t add(const boost::any* value, const std::string* key) {
        if (objects_.size() >= kMaxObjects) throw Error("Plist: too many objects", kTooLarge);
        objects_.push_back(Object{value, key, {}});
        return static_cast<uint32_t>(objects_.size() - 1);
    }

    // Adds the value before its children and returns its index, so a parent always has a lower
    // number than its contents. The root has depth 0.
    uint32_t flatten(const boost::any& value, int depth) {
        if (depth > kMaxDepth) throw Error("Plist: nesting too deep", kTooDeep);
        const Kind kind = writableKind(value);
        if (kind == Kind::None) throwCantSerialize(value);
        const uint32_t index = add(&value, nullptr);
        if (kind == Kind::Array) {
            for (const auto& element : boost::any_cast<const Array&>(value)) {
                const uint32_t child = flatten(element, depth + 1);
                // The parent is looked up by index again each time, since adding children can
                // reallocate objects_ and would leave a kept reference dangling.
                objects_[index].refs.push_back(child);
            }
        } else if (kind == Kind::Dictionary) {
            const auto& dict = boost::any_cast<const Dictionary&>(value);
            // All keys are numbered before any value, as the format lists them. {a: 1, b: 2} gives
            // dictionary 0, keys 1 and 2, values 3 and 4, so refs is 1, 2, 3, 4. Both loops walk
            // the same unchanged dictionary, which keeps the n-th key paired with the n-th value.
            for (const auto& entry : dict) {
                const uint32_t key = add(nullptr, &entry.first);
                objects_[index].refs.push_back(key);
            }
            for (const auto& entry : dict) {
                const uint32_t child = flatten(entry.second, depth + 1);
                objects_[index].refs.push_back(child);
            }
        }
        return index;
    }

    void putRefs(std::string& out, const std::vector<uint32_t>& refs) const {
        for (const uint32_t ref : refs) putBigEndian(out, ref, refWidth_);
    }

    void putObject(std::string& out, const Object& object) const {
        if (object.key != nullptr) return putString(out, *object.key);
        const boost::any& value = *object.value;
        switch (writableKind(value)) {
        case Kind::Integer:
            return putInteger(out, integerValue(value));
        case Kind::Dictionary:
            // refs has two entries per pair, while the marker counts pairs.
            putCounted(out, 0xD, object.refs.size() / 2);
            return putRefs(out, object.refs);
        case Kind::String:
            return putString(out, boost::any_cast<const std::string&>(value));
        case Kind::Array:
            putCounted(out, 0xA, object.refs.size());
            return putRefs(out, object.refs);
        case Kind::Data: {
            const auto& data = boost::any_cast<const Data&>(value);
            putCounted(out, 0x4, data.size());
            out.append(data.data(), data.size());
            return;
        }
        case Kind::Real: {
            const double real = realValue(value);
            uint64_t bits;
            std::memcpy(&bits, &real, sizeof bits);
            // Testing the bits rather than comparing with 0.0 leaves out negative zero, which
            // equals 0.0 but must keep its sign and so takes the 8-byte form. Positive zero is
            // written as a 4-byte real.
            if (bits == 0) {  // positive zero
                out += '\x22';
                out.append(4, '\0');
                return;
            }
            return putDouble(out, 0x23, real);
        }
        case Kind::Date:
            return putDouble(out, 0x33, boost::any_cast<const Date&>(value).appleTime());
        case Kind::Boolean:
            out += boost::any_cast<bool>(value) ? '\x09' : '\x08';
            return;
        case Kind::None:
            break;
        }
        throwCantSerialize(value);
    }

    std::vector<Object> objects_;
    unsigned refWidth_ = 1;
};

}  // namespace

std::string binaryBytes(const boost::any& value) { return BinaryWriter().write(value); }

}  // namespace Plist::detail
