// The property-list value model: a boost::any holding one of the kinds below.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/any.hpp>

namespace Plist {

using Dictionary = std::map<std::string, boost::any>;
using Array = std::vector<boost::any>;
using Data = std::vector<char>;

// Containers nested deeper than this are refused by the readers and the
// writers (the tree is walked recursively).
inline constexpr int kMaxDepth = 512;

enum class Kind { Integer, Dictionary, String, Array, Data, Real, Date, Boolean, None };

// Kind of a value as the writers see it: integers held as int, long long, long,
// short or unsigned long long, reals held as double or float; None for any
// other held type.
Kind writableKind(const boost::any& value);

// An integer of the Integer kind widened to 64 bits: unsigned when it was held
// as unsigned long long, else two's complement.
struct IntegerValue {
    uint64_t bits = 0;
    bool isUnsigned = false;

    bool fitsSigned() const { return !isUnsigned || bits <= static_cast<uint64_t>(INT64_MAX); }
    std::string text() const;  // decimal
};
IntegerValue integerValue(const boost::any& value);

// The held form the readers produce for an integer: long long when it fits,
// unsigned long long for 2^63 .. 2^64 - 1.
boost::any makeInteger(IntegerValue value);

double realValue(const boost::any& value);

// Run-time name of the held type, for "Can't serialize type" errors.
[[noreturn]] void throwCantSerialize(const boost::any& value);

}  // namespace Plist
