/*
 * Moves property lists between raw bytes and boost::any trees. Input is routed by its leading
 * bytes to the binary or the XML reader, with the stream form funnelling into readBuffer. Output
 * is built whole in memory before a stream, vector or file receives it. A value that cannot be
 * serialized therefore raises before a file is opened, and a file already at that path keeps its
 * content.
 */
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>

#include <boost/locale/encoding_utf.hpp>

#include "as/vantor/server/plist/plist.h"
#include "as/vantor/server/plist/plist_forms.h"

namespace Plist {
namespace {

constexpr char kBinaryMagic[] = "bplist00";

void writeText(const std::string& bytes, std::ostream& out) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Error("Plist: write failed", kIo);
}

void writeFile(const std::string& bytes, const char* path) {
    if (path == nullptr) throw Error("Plist: no file name", kBadArgument);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw Error(std::string("Plist: can't open ") + path, kIo);
    writeText(bytes, file);
    // Closing flushes what the stream still buffers, so a write failure may show only here. The
    // state is checked after an explicit close because the destructor would report nothing.
    file.close();
    if (!file) throw Error(std::string("Plist: write failed ") + path, kIo);
}

void writeVector(const std::string& bytes, std::vector<char>& out) {
    out.assign(bytes.begin(), bytes.end());
}

}  // namespace

namespace detail {
std::string narrowPath(const wchar_t* path) {
    if (path == nullptr) throw Error("Plist: no file name", kBadArgument);
    // With skip, input that does not convert is left out of the result instead of raising an
    // exception.
    return boost::locale::conv::utf_to_utf<char>(path, boost::locale::conv::skip);
}
}  // namespace detail

void readBuffer(const char* data, size_t size, boost::any& out) {
    if (data == nullptr || size == 0) throw Error("Plist: Empty plist data", kEmptyData);
    // Parsing goes into a local, so out keeps its old value when a reader throws.
    boost::any value;
    // The size test comes first so that memcmp stays inside data; 8 leaves out the literal's
    // terminating NUL.
    if (size >= 8 && std::memcmp(data, kBinaryMagic, 8) == 0)
        value = detail::readBinary(reinterpret_cast<const unsigned char*>(data), size);
    else
        value = detail::readXml(data, size);
    out = std::move(value);
}

void readStream(std::istream& in, boost::any& out) {
    // Reading begins at the current position, not at the start of the stream: at offset 10 of 110
    // bytes, length is 100. The length comes from seeking, so the stream must be seekable; tellg
    // gives -1 on failure.
    const std::istream::pos_type start = in.tellg();
    in.seekg(0, std::ios::end);
    const std::istream::pos_type end = in.tellg();
    if (start == std::istream::pos_type(-1) || end == std::istream::pos_type(-1))
        throw Error("Plist: stream not readable", kIo);
    const std::streamoff length = end - start;
    if (length < 1) throw Error("Can't read zero length data", kEmptyData);
    in.seekg(start);
    std::string bytes(static_cast<size_t>(length), '\0');
    in.read(bytes.data(), length);
    if (in.gcount() != length) throw Error("Plist: stream not readable", kIo);
    readBuffer(bytes.data(), bytes.size(), out);
}

void writeXml(const boost::any& value, std::ostream& out) { writeText(detail::xmlText(value), out); }
void writeXml(const boost::any& value, std::vector<char>& out) { writeVector(detail::xmlText(value), out); }
void writeXml(const boost::any& value, const char* path) { writeFile(detail::xmlText(value), path); }
void writeXml(const boost::any& value, const wchar_t* path) {
    writeFile(detail::xmlText(value), detail::narrowPath(path).c_str());
}

void writeBinary(const boost::any& value, std::ostream& out) { writeText(detail::binaryBytes(value), out); }
void writeBinary(const boost::any& value, std::vector<char>& out) {
    writeVector(detail::binaryBytes(value), out);
}
void writeBinary(const boost::any& value, const char* path) { writeFile(detail::binaryBytes(value), path); }
void writeBinary(const boost::any& value, const wchar_t* path) {
    writeFile(detail::binaryBytes(value), detail::narrowPath(path).c_str());
}

}  // namespace Plist
