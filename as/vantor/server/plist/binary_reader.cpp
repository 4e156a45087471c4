// Reader of the binary form. Every read is checked against its area; the
// object graph is checked for cycles, depth and total expansion before the
// tree is built.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/locale/encoding_errors.hpp>
#include <boost/locale/encoding_utf.hpp>

#include "as/vantor/server/plist/plist_date.h"
#include "as/vantor/server/plist/plist_error.h"
#include "as/vantor/server/plist/plist_forms.h"
#include "as/vantor/server/plist/plist_value.h"

namespace Plist::detail {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

// Objects may be referenced more than once (writers share equal values), so a
// small list can describe an enormous tree. What the reader builds is budgeted:
// objects and string/data bytes, each with a generous cap that a list without
// shared objects never needs more than its own size of.
constexpr uint64_t kObjectBudget = 1'000'000;
constexpr uint64_t kByteBudget = uint64_t{64} << 20;

[[noreturn]] void outOfBounds() { throw Error("Out of bounds getRange", kOutOfBounds); }

uint64_t bigEndian(const unsigned char* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];  // keeps the low 64 bits
    return v;
}

// An integer object's contents: 1, 2 and 4 bytes are unsigned, 8 bytes and
// more are two's complement. Values beyond what 64 bits signed or unsigned hold
// are refused, never cut.
IntegerValue decodeInteger(const unsigned char* p, size_t width) {
    const uint64_t low = bigEndian(p + (width > 8 ? width - 8 : 0), std::min<size_t>(width, 8));
    if (width < 8) return {low, true};
    if (width == 8) return {low, false};
    const bool negative = p[0] >= 0x80;
    for (size_t i = 0; i < width - 8; ++i)
        if (p[i] != (negative ? 0xFF : 0x00)) throw Error("Plist: integer out of range", kIntegerRange);
    if (negative && low < (uint64_t{1} << 63)) throw Error("Plist: integer out of range", kIntegerRange);
    return {low, !negative};
}

class BinaryReader {
public:
    BinaryReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}

    boost::any read() {
        if (size_ < kHeaderSize + kTrailerSize)
            throw Error("Plist: binary list shorter than its header and trailer", kTruncated);
        const unsigned char* trailer = data_ + size_ - kTrailerSize;
        offsetWidth_ = trailer[6];
        refWidth_ = trailer[7];
        const uint64_t tablePos = bigEndian(trailer + 24, 8);
        if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8)
            throw Error("Plist: bad offset or reference width", kBadWidth);
        const size_t tableEnd = size_ - kTrailerSize;
        if (tablePos < kHeaderSize || tablePos >= tableEnd)
            throw Error("Plist: bad offset table position", kBadTrailer);
        areaEnd_ = static_cast<size_t>(tablePos);
        readOffsets(areaEnd_, tableEnd);
        const uint64_t top = bigEndian(trailer + 16, 8);
        if (top >= offsets_.size()) throw Error("Plist: top object out of range", kBadObjectRef);

        // The tree is measured before anything is built, so that a list that
        // would expand beyond the budget fails at once.
        const uint64_t objectBudget = std::max<uint64_t>(kObjectBudget, offsets_.size());
        const uint64_t byteBudget = std::max<uint64_t>(kByteBudget, size_);
        cap_ = std::max(objectBudget, byteBudget) + 1;
        state_.assign(offsets_.size(), State::Unseen);
        extents_.resize(offsets_.size());
        const Extent total = measure(top, 0);
        if (total.objects > objectBudget || total.bytes > byteBudget)
            throw Error("Plist: binary list expands too far", kTooLarge);
        return readObject(top);
    }

private:
    void readOffsets(size_t begin, size_t end) {
        offsets_.reserve((end - begin + offsetWidth_ - 1) / offsetWidth_);
        for (size_t pos = begin; pos < end; pos += offsetWidth_) {
            if (offsetWidth_ > end - pos) outOfBounds();
            offsets_.push_back(bigEndian(data_ + pos, offsetWidth_));
        }
    }

    // Pointer to len bytes at pos of the object area.
    const unsigned char* range(size_t pos, uint64_t len) const {
        if (pos > areaEnd_ || len > areaEnd_ - pos) outOfBounds();
        return data_ + pos;
    }

    // An object's marker and, for strings, data and containers, its count
    // (a low nibble of 15 means an integer object follows with the count).
    // The count is checked against the bytes left for its units, before
    // anything is reserved.
    struct Header {
        size_t at;          // offset of the marker
        unsigned marker;
        uint64_t count;     // units: bytes, UTF-16 units, references (pairs for a dictionary)
        size_t contents;    // position of the contents
    };

    Header header(uint64_t index) const {
        if (index >= offsets_.size()) throw Error("Plist: object index out of range", kBadObjectRef);
        const uint64_t offset = offsets_[index];
        if (offset >= areaEnd_) throw Error("Plist: object offset out of range", kBadObjectRef);
        const size_t at = static_cast<size_t>(offset);
        Header h{at, data_[at], 0, at + 1};
        uint64_t unitSize = 0;
        switch (h.marker >> 4) {
        case 0x4:
        case 0x5: unitSize = 1; break;
        case 0x6: unitSize = 2; break;
        case 0xA: unitSize = refWidth_; break;
        case 0xD: unitSize = 2 * uint64_t{refWidth_}; break;
        default: return h;
        }
        h.count = h.marker & 0x0F;
        if (h.count == 15) {
            const unsigned sizeLog = *range(at + 1, 1) & 0x0F;
            const size_t width = size_t{1} << sizeLog;
            h.count = decodeInteger(range(at + 2, width), width).bits;  // negative: too large
            h.contents = at + 2 + width;
        }
        range(h.contents, 0);
        if (h.count > (areaEnd_ - h.contents) / unitSize) outOfBounds();
        return h;
    }

    uint64_t readRef(size_t pos) const { return bigEndian(range(pos, refWidth_), refWidth_); }

    // What reading an object builds: objects (values and keys), string and
    // data bytes, and the height of its tree; counts saturate at cap_.
    struct Extent {
        uint64_t objects = 0;
        uint64_t bytes = 0;
        int height = 0;
    };
    enum class State : uint8_t { Unseen, Measuring, Measured };

    // Every object reachable from the top once (shared objects are measured
    // once and counted at each reference): cycles, nesting depth and the
    // expanded size are known before the first value is built.
    Extent measure(uint64_t index, int depth) {
        if (depth > kMaxDepth) throw Error("Plist: nesting too deep", kTooDeep);
        if (index < state_.size() && state_[index] == State::Measured) {
            if (depth + extents_[index].height - 1 > kMaxDepth) throw Error("Plist: nesting too deep", kTooDeep);
            return extents_[index];
        }
        if (index < state_.size() && state_[index] == State::Measuring)
            throw Error("Plist: object references form a cycle", kCycle);
        const Header h = header(index);
        state_[index] = State::Measuring;
        Extent extent{1, 0, 1};
        switch (h.marker >> 4) {
        case 0x4:
        case 0x5: extent.bytes = h.count; break;
        case 0x6: extent.bytes = 2 * h.count; break;
        case 0xA:
        case 0xD: {
            const uint64_t refs = (h.marker >> 4) == 0xA ? h.count : 2 * h.count;
            for (uint64_t k = 0; k < refs; ++k) {
                const Extent child = measure(readRef(h.contents + k * refWidth_), depth + 1);
                extent.objects = std::min(cap_, extent.objects + child.objects);
                extent.bytes = std::min(cap_, extent.bytes + child.bytes);
                extent.height = std::max(extent.height, child.height + 1);
            }
            break;
        }
        default: break;
        }
        state_[index] = State::Measured;
        extents_[index] = extent;
        return extent;
    }

    // Builds an object that measure() has checked.
    boost::any readObject(uint64_t index) {
        const Header h = header(index);
        const size_t at = h.at;
        const unsigned marker = h.marker;
        const unsigned low = marker & 0x0F;
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08) return false;
            if (marker == 0x09) return true;
            if (marker == 0x00)
                throw Error("Plist: null byte encountered, unsure how to parse", kBadMarker);
            if (marker == 0x0F)
                throw Error("Plist: fill byte encountered, unsure how to parse", kBadMarker);
            throw Error(std::string("Plist: unknown header ") + static_cast<char>(marker), kBadMarker);
        case 0x1: {
            const size_t width = size_t{1} << low;
            return makeInteger(decodeInteger(range(at + 1, width), width));
        }
        case 0x2: {
            const size_t width = size_t{1} << low;
            const uint64_t bits = bigEndian(range(at + 1, width), width);
            if (width == 4) {
                float f;
                const uint32_t b32 = static_cast<uint32_t>(bits);
                std::memcpy(&f, &b32, sizeof f);
                return static_cast<double>(f);
            }
            if (width == 8) {
                double d;
                std::memcpy(&d, &bits, sizeof d);
                return d;
            }
            throw Error("Plist: unsupported real size", kUnsupported);
        }
        case 0x3: {
            const uint64_t bits = bigEndian(range(at + 1, 8), 8);
            double apple;
            std::memcpy(&apple, &bits, sizeof apple);
            Date date;
            date.fromAppleTime(apple);
            return date;
        }
        case 0x4: {
            const char* p = reinterpret_cast<const char*>(data_ + h.contents);
            return Data(p, p + h.count);
        }
        case 0x5: {
            // ASCII only: other text travels as UTF-16, and a byte above 0x7F
            // would have no agreed meaning.
            const unsigned char* p = data_ + h.contents;
            if (std::any_of(p, p + h.count, [](unsigned char b) { return b >= 0x80; }))
                throw Error("Plist: ASCII string with a byte above 0x7F", kBadAscii);
            return std::string(reinterpret_cast<const char*>(p), h.count);
        }
        case 0x6: {
            std::u16string units(h.count, u'\0');
            for (uint64_t i = 0; i < h.count; ++i)
                units[i] = static_cast<char16_t>(bigEndian(data_ + h.contents + 2 * i, 2));
            try {
                return boost::locale::conv::utf_to_utf<char>(units, boost::locale::conv::stop);
            } catch (const boost::locale::conv::conversion_error&) {
                throw Error("Conversion failed", kBadUtf16);
            }
        }
        case 0xA: {
            Array array;
            array.reserve(h.count);
            for (uint64_t k = 0; k < h.count; ++k) array.push_back(readObject(readRef(h.contents + k * refWidth_)));
            return array;
        }
        case 0xD: {
            Dictionary dict;
            const size_t values = h.contents + h.count * refWidth_;
            for (uint64_t k = 0; k < h.count; ++k) {
                boost::any key = readObject(readRef(h.contents + k * refWidth_));
                std::string* keyText = boost::any_cast<std::string>(&key);
                if (keyText == nullptr)
                    throw Error("Error parsing dictionary.  Key can't be parsed as a string", kBadKey);
                dict[std::move(*keyText)] = readObject(readRef(values + k * refWidth_));
            }
            return dict;
        }
        default:
            throw Error("This type is not supported", kUnsupported);
        }
    }

    const unsigned char* data_;
    size_t size_;
    size_t areaEnd_ = 0;
    unsigned offsetWidth_ = 0;
    unsigned refWidth_ = 0;
    uint64_t cap_ = 0;
    std::vector<uint64_t> offsets_;
    std::vector<State> state_;
    std::vector<Extent> extents_;
};

}  // namespace

boost::any readBinary(const unsigned char* data, size_t size) { return BinaryReader(data, size).read(); }

}  // namespace Plist::detail
