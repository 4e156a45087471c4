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

// Kind of a value as the writers see it: integers held as int, long long, long
// or short, reals held as double or float; None for any other held type.
Kind writableKind(const boost::any& value);

// The value of an Integer / Real kind, widened to 64 bits / double.
long long integerValue(const boost::any& value);
double realValue(const boost::any& value);

// Run-time name of the held type, for "Can't serialize type" errors.
[[noreturn]] void throwCantSerialize(const boost::any& value);

}  // namespace Plist
