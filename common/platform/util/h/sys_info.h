// System information and platform functions of the base runtime: the process
// and its paths, CPU use, the operating system, address text, host matching,
// pseudo-random numbers and elapsed-time stamps.
//
// Functions that fill a caller's buffer answer 2 when a pointer is null, 3
// when the buffer is too small (the length then receives the size needed,
// text plus NUL), else 0 with the text copied and the length set to its size.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kpl {

// ---- process and paths

uint32_t get_process_id();       // read once and kept
uint32_t get_processor_count();  // read once and kept
uint32_t get_cpu_count();        // the same

// The application-data folder of the user (created when missing).
int get_app_data_folder(char* buffer, uint32_t* in_out_len);
// The program file's name without folder and without anything from its first '.'.
int get_exe_name(char* buffer, uint32_t* in_out_len);
// The program file's folder, with its trailing '/'.
int get_exe_folder(char* buffer, uint32_t* in_out_len);
// The same parts of a given program path (what the two above apply to the
// running program).
int exe_name_of(const char* path, char* buffer, uint32_t* in_out_len);
int exe_folder_of(const char* path, char* buffer, uint32_t* in_out_len);

bool is_directory(const char* path);
bool is_file(const char* path);
// Creates every missing folder of the path; failures are ignored.
void create_folders(const char* path);
// Position of the last path separator ('/', or '\\' in the system's own
// paths), or -1.
int last_separator(const std::string& s);
int last_separator(const char* bytes, uint32_t len);
// Splits a path (trimmed of "\r\n \t") into folder (up to and including the
// last separator) and file name. 2 when nothing is left; 24 when a part does
// not fit its buffer (its length is stored); 0.
int split_path(const char* path, char* folder, uint32_t* in_out_folder_len, char* file,
               uint32_t* in_out_file_len);

// ---- CPU use, in percent of the whole machine, rounded to nearest

// Since the previous call of the same function, elapsed_ms ago; -1 when
// elapsed is 0 or the times cannot be read. 0 for `pid` is this process.
int process_cpu_usage(pid_t pid, uint32_t elapsed_ms);
int thread_cpu_usage(pthread_t thread, uint32_t elapsed_ms);
// The same with the time since the previous call of the same function.
int process_cpu_usage_since_last_call(pid_t pid);
int thread_cpu_usage_since_last_call(pthread_t thread);

// ---- operating system

// The system's version numbers. On this platform: the kernel release's major
// and minor numbers, product type 1, product info and suite mask 0. 0, or 999
// when the system cannot be asked.
int _get_system_info(uint32_t* major, uint32_t* minor, uint32_t* product_type, uint32_t* product_info,
                     uint32_t* suite_mask);
bool version_equals(uint32_t major, uint32_t minor, uint32_t product_type, uint32_t product_info);
bool is_64bits_system();
// The description the thread manager logs at start-up (buffer of 256 bytes):
// system name, release and machine, e.g. "Linux 6.1.0-18-amd64 x86_64, 64bits".
int get_os_description(char* buffer, uint32_t size);
// The description of a Windows version, by the system's own table.
std::string windows_description(uint32_t major, uint32_t minor, uint32_t product_type, uint32_t product_info,
                                uint32_t suite_mask, bool is_64bits, bool server_r2);
// There is no browser engine here: 999, and the text "not installed".
int get_browser_engine_version(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision);
int get_browser_engine_version_text(char* buffer, uint32_t size);

// ---- addresses

// Address families as callers pass them: 2 IPv4, 23 IPv6 (the platform's own
// AF_INET6 is accepted too).
inline constexpr int family_ipv4 = 2;
inline constexpr int family_ipv6 = 23;

// inet_addr rules: dotted quads and their short forms; 255.255.255.255 is refused.
bool is_ipv4_address(const char* text);
// A numeric IPv6 address, optionally in brackets (with a port) and with a zone.
bool is_ipv6_address(const char* text);
int colon_count(const char* text);
// 1 when the text (at most 65 characters) is an address of the family; the
// 4 or 16 bytes go to the start of `out`. 0 otherwise.
int address_from_text(int family, const char* text, uint8_t out[16]);
// The text of an address (IPv4 from the first 4 bytes) into `out`, which
// holds 65 bytes; answers out, or null for another family.
char* address_to_text(int family, const uint8_t value[16], char out[65]);
void clear_address(uint8_t value[16]);
// Brackets dropped, zone split off at '%', "::" expanded to "0000" groups.
void normalize_ipv6(const std::string& text, std::string& out_address, std::string& out_zone);

// "a.b.c.d/n" (an IPv4 network; n modulo 32, so 0 and 32 compare all bits) or
// an exact text.
bool address_matches(const std::string& address, const std::string& entry);
// True when the IPv4 address matches any entry of the separated list.
bool address_in_list(const std::string& address, const std::string& list, char separator);
// Wildcards: "*" any run of characters. In a pattern without "*", "?" stands
// for any one character; in a pattern with "*" the pieces are literal.
bool host_matches(const std::string& text, const std::string& pattern);
bool host_in_list(const std::string& text, const std::string& list, char separator);
// The trimmed pieces between separators; the last one stays even when empty.
void split(const std::string& text, char separator, std::vector<std::string>& out);

// ---- numbers

// Pseudo-random 0..32767 (xorshift, seeded from the clocks); not for secrets.
uint32_t util_rand();
void random128(uint32_t out[4]);

// ---- elapsed time

// Stores the current tick (not the cached one) and returns it.
uint32_t stamp_ms(uint32_t& stamp);
// Milliseconds since the stamp; a stamp from the future (or older than about
// 24.8 days) is moved to now and gives 0.
uint32_t elapsed_ms(uint32_t& stamp);
bool passed_200ms(uint32_t& stamp);
// Microseconds on the wall clock.
uint64_t stamp_us(uint64_t& stamp);
uint64_t elapsed_us(uint64_t& stamp);
bool more_than_600s(uint64_t& stamp);

}  // namespace kpl
