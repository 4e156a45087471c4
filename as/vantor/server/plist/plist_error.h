// Errors of the property-list library.
#pragma once

#include <stdexcept>
#include <string>

namespace Plist {

// Result codes. The library raises them inside Plist::Error; the handle
// interface (pl_handle.h) returns them. 0 is success.
enum ErrorCode : int {
    kOk = 0,
    kEmptyData = 1,        // no bytes to read
    kXmlParse = 2,         // the XML text is not well-formed
    kXmlStructure = 3,     // a dictionary without its key or value
    kXmlUnknownNode = 4,   // an element that is no property-list value
    kTruncated = 5,        // shorter than header and trailer
    kBadTrailer = 6,       // offset table outside the file, or empty
    kBadWidth = 7,         // offset or reference width not 1 to 8
    kOutOfBounds = 8,      // a read or a count runs past its area
    kBadObjectRef = 9,     // object index or object offset out of range
    kCycle = 10,           // a reference leads back to an object being read
    kTooDeep = 11,         // containers nested deeper than kMaxDepth
    kTooLarge = 12,        // the list expands beyond what its size allows
    kBadUtf16 = 13,        // malformed UTF-16 string
    kBadMarker = 14,       // null, fill or unknown object marker
    kUnsupported = 15,     // object type or size that the library does not read
    kBadKey = 16,          // a dictionary key that is not a string
    kCantSerialize = 17,   // a value of a type that has no property-list form
    kBadDate = 18,         // a date that cannot be converted
    kWrongKind = 19,       // handle operation on a value of another kind
    kIo = 20,              // stream or file failure
    kBadArgument = 21,     // null pointer or negative length
    kIntegerRange = 22,    // an integer that fits neither 64-bit signed nor 64-bit unsigned
    kXmlValue = 23,        // integer or real text that is not a number
    kNotXmlText = 24,      // a string or key that XML 1.0 cannot carry (writer)
    kBadAscii = 25,        // a single-byte string object with bytes above 0x7F
};

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, int code = kUnsupported)
        : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace Plist
