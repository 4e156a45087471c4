/*
 * Turns numeric network errors into printable names, maps system error numbers to those same
 * codes, and offers small ASCII and UTF-16 string helpers. Both lookups scan constant tables from
 * the front and fall back to a generic answer when nothing matches. A system error takes two
 * steps: 10061 becomes -102 in net_error_from_system_error, and net_error_text turns that into
 * "net::ERR_CONNECTION_REFUSED". There is no mutable shared state, so the functions can run on
 * several threads without locking.
 */
#include "tp/h/net_error.h"

#include "compat/text/utf16.h"

#include <algorithm>
#include <iterator>

namespace kpl {

namespace {

// Pairs a code with its bare name. The "ERR_" prefix is added on lookup, so it must not appear in
// a row.
struct net_error_row {
    int code;
    const char* name;
};

// The numbering has gaps, such as -128, -132 and -144, and a code in a gap is reported as unknown.
// The first matching row wins, so a repeated code would have no effect. Adding a row also raises
// net_error_count.
constexpr net_error_row k_rows[] = {
    {0, "OK"},
    {-1, "IO_PENDING"}, {-2, "FAILED"}, {-3, "ABORTED"}, {-4, "INVALID_ARGUMENT"}, {-5, "INVALID_HANDLE"},
    {-6, "FILE_NOT_FOUND"}, {-7, "TIMED_OUT"}, {-8, "FILE_TOO_BIG"}, {-9, "UNEXPECTED"}, {-10, "ACCESS_DENIED"},
    {-11, "NOT_IMPLEMENTED"}, {-12, "INSUFFICIENT_RESOURCES"}, {-13, "OUT_OF_MEMORY"},
    {-14, "UPLOAD_FILE_CHANGED"}, {-15, "SOCKET_NOT_CONNECTED"}, {-16, "FILE_EXISTS"},
    {-17, "FILE_PATH_TOO_LONG"}, {-18, "FILE_NO_SPACE"}, {-19, "FILE_VIRUS_INFECTED"},
    {-20, "BLOCKED_BY_CLIENT"}, {-21, "NETWORK_CHANGED"}, {-22, "BLOCKED_BY_ADMINISTRATOR"},
    {-23, "SOCKET_IS_CONNECTED"}, {-24, "BLOCKED_ENROLLMENT_CHECK_PENDING"},
    {-25, "UPLOAD_STREAM_REWIND_NOT_SUPPORTED"}, {-26, "CONTEXT_SHUT_DOWN"}, {-27, "BLOCKED_BY_RESPONSE"},
    {-100, "CONNECTION_CLOSED"}, {-101, "CONNECTION_RESET"}, {-102, "CONNECTION_REFUSED"},
    {-103, "CONNECTION_ABORTED"}, {-104, "CONNECTION_FAILED"}, {-105, "NAME_NOT_RESOLVED"},
    {-106, "INTERNET_DISCONNECTED"}, {-107, "SSL_PROTOCOL_ERROR"}, {-108, "ADDRESS_INVALID"},
    {-109, "ADDRESS_UNREACHABLE"}, {-110, "SSL_CLIENT_AUTH_CERT_NEEDED"}, {-111, "TUNNEL_CONNECTION_FAILED"},
    {-112, "NO_SSL_VERSIONS_ENABLED"}, {-113, "SSL_VERSION_OR_CIPHER_MISMATCH"},
    {-114, "SSL_RENEGOTIATION_REQUESTED"}, {-115, "PROXY_AUTH_UNSUPPORTED"},
    {-116, "CERT_ERROR_IN_SSL_RENEGOTIATION"}, {-117, "BAD_SSL_CLIENT_AUTH_CERT"},
    {-118, "CONNECTION_TIMED_OUT"}, {-119, "HOST_RESOLVER_QUEUE_TOO_LARGE"},
    {-120, "SOCKS_CONNECTION_FAILED"}, {-121, "SOCKS_CONNECTION_HOST_UNREACHABLE"},
    {-122, "NPN_NEGOTIATION_FAILED"}, {-123, "SSL_NO_RENEGOTIATION"},
    {-124, "WINSOCK_UNEXPECTED_WRITTEN_BYTES"}, {-125, "SSL_DECOMPRESSION_FAILURE_ALERT"},
    {-126, "SSL_BAD_RECORD_MAC_ALERT"}, {-127, "PROXY_AUTH_REQUESTED"},
    {-129, "SSL_WEAK_SERVER_EPHEMERAL_DH_KEY"}, {-130, "PROXY_CONNECTION_FAILED"},
    {-131, "MANDATORY_PROXY_CONFIGURATION_FAILED"}, {-133, "PRECONNECT_MAX_SOCKET_LIMIT"},
    {-134, "SSL_CLIENT_AUTH_PRIVATE_KEY_ACCESS_DENIED"}, {-135, "SSL_CLIENT_AUTH_CERT_NO_PRIVATE_KEY"},
    {-136, "PROXY_CERTIFICATE_INVALID"}, {-137, "NAME_RESOLUTION_FAILED"}, {-138, "NETWORK_ACCESS_DENIED"},
    {-139, "TEMPORARILY_THROTTLED"}, {-140, "HTTPS_PROXY_TUNNEL_RESPONSE"},
    {-141, "SSL_CLIENT_AUTH_SIGNATURE_FAILED"}, {-142, "MSG_TOO_BIG"}, {-143, "SPDY_SESSION_ALREADY_EXISTS"},
    {-145, "WS_PROTOCOL_ERROR"}, {-147, "ADDRESS_IN_USE"}, {-148, "SSL_HANDSHAKE_NOT_COMPLETED"},
    {-149, "SSL_BAD_PEER_PUBLIC_KEY"}, {-150, "SSL_PINNED_KEY_NOT_IN_CERT_CHAIN"},
    {-151, "CLIENT_AUTH_CERT_TYPE_UNSUPPORTED"}, {-152, "ORIGIN_BOUND_CERT_GENERATION_TYPE_MISMATCH"},
    {-153, "SSL_DECRYPT_ERROR_ALERT"}, {-154, "WS_THROTTLE_QUEUE_TOO_LARGE"},
    {-156, "SSL_SERVER_CERT_CHANGED"}, {-157, "SSL_INAPPROPRIATE_FALLBACK"}, {-158, "CT_NO_SCTS_VERIFIED_OK"},
    {-159, "SSL_UNRECOGNIZED_NAME_ALERT"}, {-160, "SOCKET_SET_RECEIVE_BUFFER_SIZE_ERROR"},
    {-161, "SOCKET_SET_SEND_BUFFER_SIZE_ERROR"}, {-162, "SOCKET_RECEIVE_BUFFER_SIZE_UNCHANGEABLE"},
    {-163, "SOCKET_SEND_BUFFER_SIZE_UNCHANGEABLE"}, {-164, "SSL_CLIENT_AUTH_CERT_BAD_FORMAT"},
    {-165, "SSL_FALLBACK_BEYOND_MINIMUM_VERSION"}, {-166, "ICANN_NAME_COLLISION"},
    {-167, "SSL_SERVER_CERT_BAD_FORMAT"}, {-168, "CT_STH_PARSING_FAILED"}, {-169, "CT_STH_INCOMPLETE"},
    {-170, "UNABLE_TO_REUSE_CONNECTION_FOR_PROXY_AUTH"}, {-171, "CT_CONSISTENCY_PROOF_PARSING_FAILED"},
    {-200, "CERT_COMMON_NAME_INVALID"}, {-201, "CERT_DATE_INVALID"}, {-202, "CERT_AUTHORITY_INVALID"},
    {-203, "CERT_CONTAINS_ERRORS"}, {-204, "CERT_NO_REVOCATION_MECHANISM"},
    {-205, "CERT_UNABLE_TO_CHECK_REVOCATION"}, {-206, "CERT_REVOKED"}, {-207, "CERT_INVALID"},
    {-208, "CERT_WEAK_SIGNATURE_ALGORITHM"}, {-210, "CERT_NON_UNIQUE_NAME"}, {-211, "CERT_WEAK_KEY"},
    {-212, "CERT_NAME_CONSTRAINT_VIOLATION"}, {-213, "CERT_VALIDITY_TOO_LONG"}, {-214, "CERT_END"},
    {-300, "INVALID_URL"}, {-301, "DISALLOWED_URL_SCHEME"}, {-302, "UNKNOWN_URL_SCHEME"},
    {-310, "TOO_MANY_REDIRECTS"}, {-311, "UNSAFE_REDIRECT"}, {-312, "UNSAFE_PORT"},
    {-320, "INVALID_RESPONSE"}, {-321, "INVALID_CHUNKED_ENCODING"}, {-322, "METHOD_NOT_SUPPORTED"},
    {-323, "UNEXPECTED_PROXY_AUTH"}, {-324, "EMPTY_RESPONSE"}, {-325, "RESPONSE_HEADERS_TOO_BIG"},
    {-326, "PAC_STATUS_NOT_OK"}, {-327, "PAC_SCRIPT_FAILED"}, {-328, "REQUEST_RANGE_NOT_SATISFIABLE"},
    {-329, "MALFORMED_IDENTITY"}, {-330, "CONTENT_DECODING_FAILED"}, {-331, "NETWORK_IO_SUSPENDED"},
    {-332, "SYN_REPLY_NOT_RECEIVED"}, {-333, "ENCODING_CONVERSION_FAILED"},
    {-334, "UNRECOGNIZED_FTP_DIRECTORY_LISTING_FORMAT"}, {-335, "INVALID_SPDY_STREAM"},
    {-336, "NO_SUPPORTED_PROXIES"}, {-337, "SPDY_PROTOCOL_ERROR"}, {-338, "INVALID_AUTH_CREDENTIALS"},
    {-339, "UNSUPPORTED_AUTH_SCHEME"}, {-340, "ENCODING_DETECTION_FAILED"},
    {-341, "MISSING_AUTH_CREDENTIALS"}, {-342, "UNEXPECTED_SECURITY_LIBRARY_STATUS"},
    {-343, "MISCONFIGURED_AUTH_ENVIRONMENT"}, {-344, "UNDOCUMENTED_SECURITY_LIBRARY_STATUS"},
    {-345, "RESPONSE_BODY_TOO_BIG_TO_DRAIN"}, {-346, "RESPONSE_HEADERS_MULTIPLE_CONTENT_LENGTH"},
    {-347, "INCOMPLETE_SPDY_HEADERS"}, {-348, "PAC_NOT_IN_DHCP"},
    {-349, "RESPONSE_HEADERS_MULTIPLE_CONTENT_DISPOSITION"}, {-350, "RESPONSE_HEADERS_MULTIPLE_LOCATION"},
    {-351, "SPDY_SERVER_REFUSED_STREAM"}, {-352, "SPDY_PING_FAILED"}, {-354, "CONTENT_LENGTH_MISMATCH"},
    {-355, "INCOMPLETE_CHUNKED_ENCODING"}, {-356, "QUIC_PROTOCOL_ERROR"}, {-357, "RESPONSE_HEADERS_TRUNCATED"},
    {-358, "QUIC_HANDSHAKE_FAILED"}, {-360, "SPDY_INADEQUATE_TRANSPORT_SECURITY"},
    {-361, "SPDY_FLOW_CONTROL_ERROR"}, {-362, "SPDY_FRAME_SIZE_ERROR"}, {-363, "SPDY_COMPRESSION_ERROR"},
    {-364, "PROXY_AUTH_REQUESTED_WITH_NO_CONNECTION"}, {-365, "HTTP_1_1_REQUIRED"},
    {-366, "PROXY_HTTP_1_1_REQUIRED"}, {-367, "PAC_SCRIPT_TERMINATED"},
    {-368, "ALTERNATIVE_CERT_NOT_VALID_FOR_ORIGIN"}, {-369, "TEMPORARY_BACKOFF"},
    {-400, "CACHE_MISS"}, {-401, "CACHE_READ_FAILURE"}, {-402, "CACHE_WRITE_FAILURE"},
    {-403, "CACHE_OPERATION_NOT_SUPPORTED"}, {-404, "CACHE_OPEN_FAILURE"}, {-405, "CACHE_CREATE_FAILURE"},
    {-406, "CACHE_RACE"}, {-407, "CACHE_CHECKSUM_READ_FAILURE"}, {-408, "CACHE_CHECKSUM_MISMATCH"},
    {-409, "CACHE_LOCK_TIMEOUT"}, {-410, "CACHE_AUTH_FAILURE_AFTER_READ"},
    {-501, "INSECURE_RESPONSE"}, {-502, "NO_PRIVATE_KEY_FOR_CERT"}, {-503, "ADD_USER_CERT_FAILED"},
    {-601, "FTP_FAILED"}, {-602, "FTP_SERVICE_UNAVAILABLE"}, {-603, "FTP_TRANSFER_ABORTED"},
    {-604, "FTP_FILE_BUSY"}, {-605, "FTP_SYNTAX_ERROR"}, {-606, "FTP_COMMAND_NOT_SUPPORTED"},
    {-607, "FTP_BAD_COMMAND_SEQUENCE"},
    {-701, "PKCS12_IMPORT_BAD_PASSWORD"}, {-702, "PKCS12_IMPORT_FAILED"}, {-703, "IMPORT_CA_CERT_NOT_CA"},
    {-704, "IMPORT_CERT_ALREADY_EXISTS"}, {-705, "IMPORT_CA_CERT_FAILED"}, {-706, "IMPORT_SERVER_CERT_FAILED"},
    {-707, "PKCS12_IMPORT_INVALID_MAC"}, {-708, "PKCS12_IMPORT_INVALID_FILE"},
    {-709, "PKCS12_IMPORT_UNSUPPORTED"}, {-710, "KEY_GENERATION_FAILED"},
    {-712, "PRIVATE_KEY_EXPORT_FAILED"}, {-713, "SELF_SIGNED_CERT_GENERATION_FAILED"},
    {-714, "CERT_DATABASE_CHANGED"},
    {-800, "DNS_MALFORMED_RESPONSE"}, {-801, "DNS_SERVER_REQUIRES_TCP"}, {-802, "DNS_SERVER_FAILED"},
    {-803, "DNS_TIMED_OUT"}, {-804, "DNS_CACHE_MISS"}, {-805, "DNS_SEARCH_EMPTY"}, {-806, "DNS_SORT_ERROR"},
};

// Maps one system error number to a code from k_rows. Several numbers may share a code, so the
// mapping cannot be reversed.
struct sys_row {
    uint32_t number;
    int code;
};

// Rows are grouped by resulting code and not sorted by number, so a binary search would not work
// here. The numbers are Windows ones, with the Winsock range from 10013 up. A Linux errno must not
// be looked up in this table: 111 is a refused connection on Linux but gives -17 here.
constexpr sys_row k_system[] = {
    {0, 0},         {2, -6},        {3, -6},        {4, -12},       {5, -10},      {19, -10},
    {32, -10},      {33, -10},      {170, -10},     {1117, -10},    {1131, -10},   {10013, -10},
    {6, -5},        {8, -13},       {14, -13},      {39, -18},      {112, -18},    {223, -18},
    {80, -16},      {183, -16},     {87, -4},       {123, -4},      {1200, -4},    {10022, -4},
    {109, -101},    {10052, -101},  {10054, -101},  {111, -17},     {206, -17},    {120, -11},
    {225, -19},     {996, -100},    {10101, -100},  {997, -1},      {10035, -1},   {10040, -142},
    {10047, -109},  {10051, -109},  {10065, -109},  {10048, -147},  {10049, -108}, {10050, -106},
    {10053, -103},  {10056, -23},   {10057, -15},   {10060, -7},    {10061, -102},
};

}  // namespace

// Codes are negative, so -102 gives "ERR_CONNECTION_REFUSED" while 102 gives "ERR_<unknown>".
std::string net_error_name(int code) {
    // Success is answered before the table is searched, because the loop would add the prefix and
    // return "ERR_OK".
    if (code == 0) return "OK";
    for (const auto& r : k_rows)
        if (r.code == code) return std::string("ERR_") + r.name;
    return "ERR_<unknown>";
}

// Success becomes "net::OK" and a code without a row becomes "net::ERR_<unknown>", so the result
// is never empty.
std::string net_error_text(int code) { return "net::" + net_error_name(code); }

// Zero has a row of its own in the table. Without it, success would fall through to the default
// below and come back as a failure.
int net_error_from_system_error(uint32_t number) {
    for (const auto& r : k_system)
        if (r.number == number) return r.code;
    // A number without a row becomes -2, the general FAILED code, so the original number is lost.
    // Log it before converting if it matters.
    return -2;
}

// Counts table rows, including the one for success, so this is one more than the number of errors
// listed.
uint32_t net_error_count() { return static_cast<uint32_t>(std::size(k_rows)); }

// Changes only the letters A to Z and ignores the locale. Bytes from 0x80 up are left as they are,
// so UTF-8 text stays valid and the length does not change. For example, 'Q' is 81, and 81 - 65 +
// 97 = 113, which is 'q'.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The reverse of ascii_lower with the same limits: 'q' becomes 81, which is 'Q', and accented
// letters keep their case.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Works on UTF-16 units. Surrogates lie far above 'Z', so pairs pass through unbroken.
std::u16string ascii_lower(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// An empty string counts as ASCII.
bool is_ascii(std::string_view s) {
    // The cast matters where char is signed: the byte 0xC3 would otherwise be -61 and pass the
    // test as smaller than 0x80.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Needs no cast, since char16_t is unsigned. A surrogate is above 0x7F and fails the test like any
// other unit outside ASCII.
bool is_ascii(std::u16string_view s) {
    return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; });
}

// Returns false when the conversion reports a problem. The output is replaced in that case too, so
// check the result before using the text.
bool utf16_to_utf8(std::u16string_view in, std::string& out) {
    if (is_ascii(in)) {
        // Each unit is known to be below 0x80 here, so narrowing it to one byte loses nothing.
        // Empty input also takes this path and gives an empty string and true.
        out.assign(in.begin(), in.end());
        return true;
    }
    compat::conversion_result r;
    out = compat::utf16_to_utf8(in, &r);
    return r.ok();
}

// Splits at the first dot and leaves the dot with the second part, so head followed by rest gives
// the input again: "a.b.c" becomes "a" and ".b.c". The input must not be a view of head, because
// head is overwritten before rest is read.
void split_at_dot(std::string_view s, std::string& head, std::string& rest) {
    const size_t dot = s.find('.');
    // Without a dot the whole input is the head. An empty rest therefore means there was no dot,
    // since "a." gives a rest of ".".
    if (dot == std::string_view::npos) {
        head.assign(s);
        rest.clear();
        return;
    }
    head.assign(s.substr(0, dot));
    rest.assign(s.substr(dot));
}

}  // namespace kpl
