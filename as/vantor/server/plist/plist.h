// Reading and writing property lists (XML and binary "bplist00" forms).
// Failures are raised as Plist::Error; a failed read leaves the output untouched.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <vector>

#include "as/vantor/server/plist/plist_date.h"
#include "as/vantor/server/plist/plist_error.h"
#include "as/vantor/server/plist/plist_value.h"

namespace Plist {

// Parses size bytes: the binary form when they start with "bplist00",
// otherwise the XML form.
void readBuffer(const char* data, size_t size, boost::any& out);

// Reads the stream from its current position to its end.
void readStream(std::istream& in, boost::any& out);

void writeXml(const boost::any& value, std::ostream& out);
void writeXml(const boost::any& value, std::vector<char>& out);
void writeXml(const boost::any& value, const char* path);
void writeXml(const boost::any& value, const wchar_t* path);

void writeBinary(const boost::any& value, std::ostream& out);
void writeBinary(const boost::any& value, std::vector<char>& out);
void writeBinary(const boost::any& value, const char* path);
void writeBinary(const boost::any& value, const wchar_t* path);

}  // namespace Plist
