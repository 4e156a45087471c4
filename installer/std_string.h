// The installer's text type: UTF-16 text that is always terminated, with the
// small set of operations every part of the installer uses. Indexes and
// lengths are in UTF-16 units; a negative or out-of-range argument is clamped
// as each operation says, never undefined.
//
// Not thread-safe: an instance belongs to one thread at a time.
#pragma once

#include <string>
#include <string_view>

class CStdString {
public:
    CStdString() = default;
    // `length` -1 means up to the terminator; a null text counts as empty.
    explicit CStdString(const char16_t* text, int length = -1) { Assign(text, length); }
    explicit CStdString(std::u16string_view text) : text_(text) {}
    virtual ~CStdString() = default;
    CStdString(const CStdString&) = default;
    CStdString& operator=(const CStdString&) = default;
    CStdString(CStdString&&) noexcept = default;
    CStdString& operator=(CStdString&&) noexcept = default;

    CStdString& Assign(const char16_t* text, int length = -1);
    CStdString& Assign(std::u16string_view text);
    CStdString& Append(std::u16string_view text);
    CStdString& Append(const CStdString& text) { return Append(text.View()); }
    CStdString& AppendBackslash() { return Append(u"\\"); }
    // The folder of the running program with its trailing separator ("/"
    // here); nothing changes when the program's path cannot be read.
    CStdString& AssignModuleFolder();

    int Length() const { return static_cast<int>(text_.size()); }
    const char16_t* Data() const { return text_.c_str(); }
    std::u16string_view View() const { return text_; }
    const std::u16string& Str() const { return text_; }
    bool IsEmpty() const { return text_.empty(); }
    CStdString& Clear();
    // 0 outside the text.
    char16_t CharAt(int index) const;
    // Cuts the text at `index`; an index outside the text changes nothing.
    CStdString& Truncate(int index);

    CStdString Left(int n) const;
    CStdString Mid(int start, int n = -1) const;
    CStdString Right(int n) const;

    int FindChar(char16_t ch, int start = 0) const;
    int Find(std::u16string_view text, int start = 0) const;
    int FindLastChar(char16_t ch) const;
    // Replaces every occurrence of a non-empty `old_text`, searching on behind
    // each inserted text. Answers the count.
    int Replace(std::u16string_view old_text, std::u16string_view new_text);

    CStdString& TrimLeft();
    CStdString& TrimRight();
    CStdString& TrimQuotesLeft();
    CStdString& TrimQuotesRight();

    bool operator==(std::u16string_view other) const { return text_ == other; }
    bool operator==(const CStdString& other) const { return text_ == other.text_; }
    bool operator<(const CStdString& other) const { return text_ < other.text_; }

private:
    std::u16string text_;
};

// Conversions between the installer's UTF-16 text and UTF-8 (which is also the
// "ANSI code page" here). Invalid input is replaced by U+FFFD.
std::u16string FromUtf8(std::string_view text);
// The system's narrow code page is UTF-8 here. Each converts a terminated
// text; false (nothing written) for a null text or one that is not valid in
// its encoding (a broken UTF-8 sequence, a lone UTF-16 surrogate).
bool ChA2W(const char* text, std::u16string& out);
bool ChW2A(const char16_t* text, std::string& out);
std::string ToUtf8(std::u16string_view text);
