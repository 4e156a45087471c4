// libFuzzer target for the property-list readers (binary and XML) and the
// handle interface. Built and run by scripts/fuzz; not part of ctest.
//
// Every input must either read or fail with Plist::Error. What was read must
// write in binary form and read back equal (when its strings are valid UTF-8:
// invalid sequences are left out when written); its XML form is either refused
// for text or dates that XML cannot carry, or reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/locale/encoding_utf.hpp>

#include "as/vantor/server/plist/pl_handle.h"
#include "as/vantor/server/plist/plist.h"
#include "tests/as/vantor/server/plist/plist_test_support.h"

namespace {

bool validUtf8(const std::string& text) {
    try {
        boost::locale::conv::utf_to_utf<char32_t>(text, boost::locale::conv::stop);
        return true;
    } catch (const boost::locale::conv::conversion_error&) {
        return false;
    }
}

bool allStringsValid(const boost::any& value) {
    if (const auto* s = boost::any_cast<std::string>(&value)) return validUtf8(*s);
    if (const auto* a = boost::any_cast<Plist::Array>(&value)) {
        for (const auto& e : *a)
            if (!allStringsValid(e)) return false;
    }
    if (const auto* d = boost::any_cast<Plist::Dictionary>(&value)) {
        for (const auto& [k, e] : *d)
            if (!validUtf8(k) || !allStringsValid(e)) return false;
    }
    return true;
}

void check(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boost::any value;
    try {
        Plist::readBuffer(reinterpret_cast<const char*>(data), size, value);
    } catch (const Plist::Error&) {
        return 0;
    }

    std::vector<char> binary;
    try {
        Plist::writeBinary(value, binary);
    } catch (const Plist::Error& e) {
        fprintf(stderr, "writeBinary: %s\n", e.what());
        check(false, "a value that was read writes in binary form");
    }
    boost::any again;
    try {
        Plist::readBuffer(binary.data(), binary.size(), again);
    } catch (const Plist::Error& e) {
        fprintf(stderr, "re-read: %s\n", e.what());
        check(false, "our binary form reads back");
    }
    if (allStringsValid(value))
        check(plist_test::canonical(value) == plist_test::canonical(again), "binary round trip keeps the value");

    // Text that XML 1.0 cannot carry and dates outside the years 1 to 9999 have
    // no XML form and are refused; everything else reads back equal.
    std::vector<char> xml;
    bool written = false;
    try {
        Plist::writeXml(value, xml);
        written = true;
    } catch (const Plist::Error& e) {
        check(e.code() == Plist::kNotXmlText || e.code() == Plist::kBadDate, "XML refusals are text or dates");
    }
    if (written) {
        boost::any fromXml;
        try {
            Plist::readBuffer(xml.data(), xml.size(), fromXml);
        } catch (const Plist::Error& e) {
            fprintf(stderr, "XML re-read: %s\n", e.what());
            check(false, "our XML form reads back");
        }
        check(plist_test::canonical(value) == plist_test::canonical(fromXml), "XML round trip keeps the value");
    }

    pl_handle handle = nullptr;
    if (pl_parse(data, static_cast<int32_t>(size), &handle) == Plist::kOk) {
        const pl_owned owned(handle);
        char* out = nullptr;
        uint32_t length = 0;
        check(pl_to_binary(owned.get(), &out, &length) == Plist::kOk, "pl_to_binary of a parsed value");
        std::free(out);
        check(pl_kind(owned.get()) != PL_NONE, "a parsed value has a kind");
    }
    return 0;
}
