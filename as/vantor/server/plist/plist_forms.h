// Internal: the two forms behind the entry points of plist.h.
#pragma once

#include <cstddef>
#include <string>

#include <boost/any.hpp>

namespace Plist::detail {

boost::any readXml(const char* data, size_t size);
boost::any readBinary(const unsigned char* data, size_t size);

std::string xmlText(const boost::any& value);
std::string binaryBytes(const boost::any& value);

// Wide path to the UTF-8 path the file system takes.
std::string narrowPath(const wchar_t* path);

}  // namespace Plist::detail
