/*
 * Implements the installer's UTF-16 text on top of std::u16string, with conversions to and from
 * UTF-8. Operations that change the text return the object itself so calls can be chained, while
 * Left, Mid and Right build new texts. Searches answer -1 when nothing is found.
 */
#include "installer/std_string.h"

#include "compat/text/utf16.h"
#include "installer/special_folders.h"

#include <algorithm>
#include <cwctype>

namespace {

bool is_space(char16_t ch) { return std::iswspace(static_cast<wint_t>(ch)) != 0; }

}  // namespace

// A negative length reads up to the terminator. A length of 0 or more is taken as given, so the
// caller must have that many units behind the pointer.
CStdString& CStdString::Assign(const char16_t* text, int length) {
    if (text == nullptr) {
        text_.clear();
    } else if (length < 0) {
        text_.assign(text, compat::utf16_length(text));
    } else {
        text_.assign(text, static_cast<std::size_t>(length));
    }
    return *this;
}

CStdString& CStdString::Assign(std::u16string_view text) {
    text_.assign(text);
    return *this;
}

CStdString& CStdString::Append(std::u16string_view text) {
    text_.append(text);
    return *this;
}

CStdString& CStdString::AssignModuleFolder() {
    const std::string folder = RunningProgramFolder();
    if (!folder.empty()) Assign(FromUtf8(folder == "/" ? folder : folder + "/"));
    return *this;
}

CStdString& CStdString::Clear() {
    // Swapping with a fresh string gives the buffer back, which clear() need not do.
    std::u16string().swap(text_);
    return *this;
}

char16_t CStdString::CharAt(int index) const {
    if (index < 0 || index >= Length()) return 0;
    return text_[static_cast<std::size_t>(index)];
}

CStdString& CStdString::Truncate(int index) {
    if (index >= 0 && index < Length()) text_.resize(static_cast<std::size_t>(index));
    return *this;
}

CStdString CStdString::Left(int n) const {
    n = std::clamp(n, 0, Length());
    return CStdString(View().substr(0, static_cast<std::size_t>(n)));
}

CStdString CStdString::Mid(int start, int n) const {
    if (start < 0) start = 0;
    if (start >= Length()) return CStdString();
    const int rest = Length() - start;
    // Cuts n to what is left: Mid(4, 5) of "abcdef" has 2 units left and gives "ef". A negative n
    // means the whole rest.
    if (n < 0 || n > rest) n = rest;
    return CStdString(View().substr(static_cast<std::size_t>(start), static_cast<std::size_t>(n)));
}

CStdString CStdString::Right(int n) const {
    n = std::clamp(n, 0, Length());
    return CStdString(View().substr(static_cast<std::size_t>(Length() - n)));
}

int CStdString::FindChar(char16_t ch, int start) const {
    if (start < 0 || start >= Length()) return -1;
    const auto at = text_.find(ch, static_cast<std::size_t>(start));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CStdString::Find(std::u16string_view text, int start) const {
    // A start equal to the length already fails, even for an empty search text.
    if (start < 0 || start >= Length()) return -1;
    const auto at = text_.find(text, static_cast<std::size_t>(start));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CStdString::FindLastChar(char16_t ch) const {
    const auto at = text_.rfind(ch);
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CStdString::Replace(std::u16string_view old_text, std::u16string_view new_text) {
    // An empty text matches at each position, so the loop below would not end.
    if (old_text.empty()) return 0;
    int count = 0;
    std::size_t at = 0;
    while ((at = text_.find(old_text, at)) != std::u16string::npos) {
        text_.replace(at, old_text.size(), new_text);
        // Stepping over the inserted text keeps it from being matched again. Replacing "aa" by "a"
        // in "aaa" gives "aa" and a count of 1.
        at += new_text.size();
        ++count;
    }
    return count;
}

CStdString& CStdString::TrimLeft() {
    std::size_t n = 0;
    while (n < text_.size() && is_space(text_[n])) ++n;
    text_.erase(0, n);
    return *this;
}

CStdString& CStdString::TrimRight() {
    while (!text_.empty() && is_space(text_.back())) text_.pop_back();
    return *this;
}

// Removes the whole run of leading quotes, not just one.
CStdString& CStdString::TrimQuotesLeft() {
    std::size_t n = 0;
    while (n < text_.size() && text_[n] == u'"') ++n;
    text_.erase(0, n);
    return *this;
}

CStdString& CStdString::TrimQuotesRight() {
    while (!text_.empty() && text_.back() == u'"') text_.pop_back();
    return *this;
}

std::u16string FromUtf8(std::string_view text) { return compat::utf8_to_utf16(text); }

std::string ToUtf8(std::u16string_view text) { return compat::utf16_to_utf8(text); }

bool ChA2W(const char* text, std::u16string& out) {
    if (text == nullptr) return false;
    const std::string_view narrow(text);
    std::u16string wide = FromUtf8(narrow);
    // Invalid bytes turn into U+FFFD, so the way back gives different bytes and the text is
    // refused. A real U+FFFD in the input survives the round trip.
    if (ToUtf8(wide) != narrow) return false;
    out = std::move(wide);
    return true;
}

bool ChW2A(const char16_t* text, std::string& out) {
    if (text == nullptr) return false;
    const std::u16string_view wide(text);
    std::string narrow = ToUtf8(wide);
    // The same round trip catches a lone surrogate; out is written after it succeeds.
    if (FromUtf8(narrow) != wide) return false;
    out = std::move(narrow);
    return true;
}
