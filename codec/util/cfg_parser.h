// Ini-like codec configuration: "[section]" headers, "key = value" lines,
// "#" and ";" comments, backslash continuation. Entries are kept as text
// under "section:key" (both lowercased when loaded from a file or text) and
// read back with typed lookups that take a default.
//
// Loading never fails as a whole: problems are written to standard error
// with the file and the physical line number, and kept in diagnostics().
//
// Threads: one thread loads; a parser that is no longer written may be read
// from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ns_util {

class rvcCCfgParserBasic {
public:
    enum line_kind : int32_t { kind_error = 1, kind_empty = 2, kind_comment = 3, kind_section = 4, kind_value = 5 };
    static constexpr int32_t line_buffer = 1024;
    static constexpr int32_t text_limit = 1024;

    rvcCCfgParserBasic() = default;
    explicit rvcCCfgParserBasic(const char* path) { LoadFile(path); }
    virtual ~rvcCCfgParserBasic() = default;

    void LoadFile(const char* path);
    void LoadText(const char* text);

    int32_t GetInt(const char* key, int32_t default_value) const;
    // The default pointer itself when the key is absent.
    const char* GetString(const char* key, const char* default_value) const;
    double GetDouble(const char* key, double default_value) const;
    void SetValue(const char* key, const char* value);

    // Classifies one logical line; fills the section slot for headers and
    // the key and value slots for entries.
    static int32_t ParseLine(const char* line, std::string& section, std::string& key, std::string& value);
    static std::string TrimText(const std::string& text);
    // Copies from *cursor up to and including the next newline, at most n - 1
    // characters, terminates the copy and advances *cursor past what was
    // copied; null (nothing copied) when *cursor stands at the end of the text.
    static char* ReadTextLine(char* destination, int32_t n, const char** cursor);

    // The physical line an entry was loaded from (0 for SetValue or absent keys).
    int32_t LineOf(const char* key) const;
    const std::map<std::string, std::string>& entries() const { return entries_; }
    const std::vector<std::string>& diagnostics() const { return diagnostics_; }
    // Writes a problem to standard error and keeps it in diagnostics(); the
    // section readers report values they cannot use as given this way.
    void Report(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    void Store(const std::string& section, const std::string& key, const std::string& value, int32_t line);

    std::map<std::string, std::string> entries_;
    std::map<std::string, int32_t> lines_;
    std::vector<std::string> diagnostics_;
};

}  // namespace ns_util
