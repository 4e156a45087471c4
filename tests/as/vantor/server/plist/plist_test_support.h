// Helpers shared by the property-list tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "as/vantor/server/plist/plist.h"
#include "tests/support/child_process.h"

namespace plist_test {

// Canonical text of a value; the same text the Python oracle prints.
std::string canonical(const boost::any& value);

struct TreeOptions {
    int maxDepth = 4;
    bool controlCharacters = false;  // zero bytes and other controls in strings (binary form only)
};
// A random dictionary of every kind, held in every type the writers accept.
boost::any randomTree(std::mt19937_64& rng, const TreeOptions& options);

// Runs the oracle script with the given arguments (argument vector, no shell).
test_support::run_result runOracle(const std::vector<std::string>& args);

// A private temporary folder, removed with its files at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Bytes from a list of byte values.
std::string bytes(std::initializer_list<int> values);

// A binary list of the given objects (their bytes, in index order) with the
// given widths; the trailer names root 0 and the real object count.
std::string binaryList(const std::vector<std::string>& objects, unsigned offsetWidth = 1,
                       unsigned refWidth = 1);

// Result code of reading bytes with Plist::readBuffer; the output value must be
// untouched on failure (checked, reported as -1 when it changed).
int readCode(const std::string& data, std::string* message = nullptr);

std::string toBinary(const boost::any& value);
std::string toXml(const boost::any& value);
boost::any read(const std::string& data);  // raises Plist::Error

}  // namespace plist_test
