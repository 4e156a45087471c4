// Endpoint contexts: the transport and protocol stack (type bits), host,
// port, socket address and per-connection settings of one endpoint, parsed
// from endpoint text such as "TCP|SSL://media.example:443", built from a host
// and port, or from a peer's binary address. Contexts chain into lists (the
// addresses of one name, the hops of a tunnel).
//
// Threads: a context is filled by the thread that creates it and then shared
// read-only (the count is atomic). The one exception is a listener's context:
// the network thread writes the address it bound to and then the port (m_port,
// atomic), which other threads may read at any time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/platform/util/h/ref_count.h"

namespace kpl {

struct msg_db_t;

// Type bits.
enum : uint32_t {
    ctx_tcp = 0x1,
    ctx_ssl = 0x3,
    ctx_http = 0x5,
    ctx_https = 0x7,
    ctx_pkg = 0x8,
    ctx_udt = 0x10,
    ctx_rlb = 0x28,
    ctx_fhttp = 0x49,
    ctx_peer_addr = 0x80,
    ctx_curl = 0x101,
    ctx_sctp = 0x201,
    ctx_ssl_sctp = 0x203,
    ctx_dtls = 0x2,
    ctx_dtls_sctp = 0x601,
    ctx_multi = 0x808,
    ctx_tunnel = 0x1000,
    ctx_http_adaptor = 0x2001,
    ctx_httpt = 0x5001,
    ctx_httpdt = 0xD001,
    ctx_http_tunnel_bit = 0x4000,  // shared by HTTPT and HTTPDT only
    ctx_datagram_peer = 0x20000,
    ctx_udpv = 0x40008,
    ctx_key_agreement = 0x80000,
};

// Flag bits.
enum : uint32_t {
    ctx_flag_reuse = 0x1,
    ctx_flag_nagle = 0x2,  // stream: keep Nagle; text: allow "UDPV"
};

// Address families as the contexts keep them.
inline constexpr int32_t ctx_family_ipv4 = 2;
inline constexpr int32_t ctx_family_ipv6 = 23;

class socket_ctx_t : public ref_count_t<null_lock> {
public:
    // ---- creation (count 0; the caller adds the first reference)
    static socket_ctx_t* create(const char* url, uint32_t flags = 0, uint32_t retries = 0,
                                const msg_db_t* first_data = nullptr);
    static socket_ctx_t* create(const char* host, uint16_t port, uint32_t type, uint32_t flags, uint32_t retries);
    static socket_ctx_t* create(const sockaddr* addr, uint32_t type, uint32_t flags = 0);
    // Like create(url), but null (and the code in rc) for text that does not
    // name an endpoint: 2 empty host, 8 missing or bad port, 15 an IPv6
    // literal written without brackets.
    static socket_ctx_t* create_checked(const char* url, uint32_t flags, uint32_t retries, int& rc);
    // The local machine's host name, resolved synchronously; null on failure.
    static socket_ctx_t* local_host();

    // ---- queries
    std::string get_display_addr() const;
    std::string to_stream() const;
    std::string dump() const { return to_stream(); }
    // The numeric address when resolved, else the host name.
    std::string host_str() const { return get_display_addr(); }
    bool is_ipv4() const { return m_addr_ver == 1; }
    bool is_ipv6() const { return m_addr_ver == 2; }
    int32_t addr_len() const { return m_addr_ver == 1 ? 16 : 28; }
    bool is_host_name() const;
    bool same_host(const socket_ctx_t* o) const;
    socket_ctx_t* next() const { return m_next.get(); }
    uint32_t count() const;
    uint8_t get_opt_flag() const { return m_opt_flag; }
    // 0, or the code create_checked would give for the parsed text.
    int parse_result() const { return m_parse_result; }
    const sockaddr* sock_addr() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
    sockaddr* sock_addr() { return reinterpret_cast<sockaddr*>(&m_addr); }

    bool is_ssl() const { return (m_type & ctx_ssl) == ctx_ssl; }
    bool is_stream() const { return (m_type & ctx_tcp) != 0; }
    bool is_pkg() const { return (m_type & ctx_pkg) != 0; }
    bool is_rlb() const { return (m_type & ctx_rlb) == ctx_rlb; }
    bool is_multi() const { return (m_type & ctx_multi) == ctx_multi; }
    // A relay hop: the connecting socket sends the tunnel request first.
    // The HTTP tunnel types carry bit 0x1000 too, but name their
    // destination in their own CONNECT, GET or POST header instead.
    bool is_relay_tunnel() const { return (m_type & ctx_tunnel) && (m_type & ctx_http_tunnel_bit) == 0; }

    // ---- setters
    int set_rlb_size(uint16_t rcv, uint16_t snd);
    int set_alive_time(uint32_t ms);
    int set_version(uint16_t v);
    int set_multi_count(int32_t n);
    void set_qos(int32_t value, uint8_t replace) {
        m_qos_value = value;
        m_qos_replace = replace;
    }
    void set_opt_flag(uint8_t b) { m_opt_flag = b; }
    void set_first_data(const msg_db_t* chain);
    void set_multi_header(const msg_db_t* chain);
    void set_ssl_ctx(ref_count_it* ctx);

    // ---- TLS settings of the endpoint (held in m_ssl_ctx, m_aux_ptr,
    // m_aux_int1, m_aux_int2 and m_aux_text1/2)
    using app_verify_fn = int (*)(const char* cert_info, void* store_ctx, int reserved);
    // The private TLS context (a kpl::ssl_context_t), or null.
    ref_count_it* private_ssl_ctx() const { return m_ssl_ctx.get(); }
    app_verify_fn app_verify_callback() const { return reinterpret_cast<app_verify_fn>(m_aux_ptr); }
    void set_app_verify_callback(app_verify_fn fn) { m_aux_ptr = reinterpret_cast<uint64_t>(fn); }
    uint32_t ssl_verify_mode() const { return static_cast<uint32_t>(m_aux_int1); }
    void set_ssl_verify_mode(uint32_t mode) { m_aux_int1 = static_cast<int32_t>(mode); }
    uint32_t ssl_verify_flags() const { return static_cast<uint32_t>(m_aux_int2); }
    void set_ssl_verify_flags(uint32_t flags) { m_aux_int2 = static_cast<int32_t>(flags); }
    // The last TLS error of a connection made from this endpoint: the code
    // is stored and an ERROR record written with OpenSSL's text; 0 does nothing.
    void export_ssl_error(uint32_t code);
    uint32_t ssl_error() const { return m_ssl_errno; }
    const std::string& ssl_error_text() const { return m_aux_text1; }
    void set_ssl_error_text(std::string text) { m_aux_text1 = std::move(text); }
    // The peer certificate text of the last TLS connection.
    const std::string& peer_cert_text() const { return m_aux_text2; }
    void set_peer_cert_text(std::string text) { m_aux_text2 = std::move(text); }
    void set_aux_ref(socket_ctx_t* ctx);
    void set_next(socket_ctx_t* ctx);
    void port_from_addr();
    // Takes the address a descriptor is bound to (getsockname) as this
    // context's address, family and port and marks it resolved; false (and
    // nothing changed) when the system cannot say.
    bool take_local_address(int fd);
    int set_address();
    // Parses endpoint text into the type, host and port; false without a port.
    bool parse(const std::string& text);

    // ---- lists
    static bool is_avaialbe(const socket_ctx_t* list, const socket_ctx_t* ctx);
    static int add_ctx(socket_ctx_t* head, socket_ctx_t* ctx);
    static socket_ctx_t* clone(const socket_ctx_t* ctx);
    static socket_ctx_t* clone_list(const socket_ctx_t* head);
    static void copy_from(socket_ctx_t* dst, const socket_ctx_t* src);
    static void apply_resolved(socket_ctx_t* target, const socket_ctx_t* results);
    static void release_ptr(socket_ctx_t*& holder);
    // The numeric text of a socket address of the given version.
    static std::string address_text(const sockaddr* addr, int32_t ver);

    ~socket_ctx_t() override;

    // ---- members
    union addr_t {
        sockaddr_in v4;
        sockaddr_in6 v6;
        uint8_t raw[28];
    } m_addr{};
    int32_t m_family = 0;
    int32_t m_addr_ver = 1;
    int32_t m_resolve_family = 3;
    // Racing connects: set when a connect attempt on this context failed, so
    // that each context counts as failed once.
    uint8_t m_aux_flag1 = 0;
    // Set by a caller that wants a failed name lookup reported back with this
    // context (with m_aux_flag3 cleared) instead of a null context.
    uint8_t m_aux_flag2 = 0;
    // Cleared by the DNS provider when a lookup reported with this context
    // failed; 1 otherwise.
    uint8_t m_aux_flag3 = 1;
    uint32_t m_type = 0;
    std::string m_name;
    std::string m_host;
    std::string m_canon_name;
    // Written by the thread that binds the socket (the network thread, when a
    // listener binds port 0 and learns its port) while the owner may read it,
    // e.g. through air_acceptor_t::context(): atomic, and stored after the
    // address it comes from, so a reader that sees a port also sees that address.
    std::atomic<uint16_t> m_port{0};
    uint32_t m_flags = 0;
    bool m_resolved = false;
    int32_t m_addr_len = 16;
    uint32_t m_retries = 0;
    msg_db_t* m_first_data = nullptr;
    // Reliable-datagram buffers (packets) a version-3 connect asks for, and
    // on a listener the most its server ends grant. 512 holds twice the
    // bandwidth × round trip of a 10 Mbit/s path with a 200 ms round trip
    // in 1000-byte packets, room for the window to grow and for holes
    // waiting on their resend; the peer's answer may lower it.
    static constexpr uint16_t rlb_size_bound = 512;
    uint16_t m_rlb_rcv_size = rlb_size_bound;
    uint16_t m_rlb_snd_size = rlb_size_bound;
    uint32_t m_alive_time = 30000;
    uint16_t m_version = 2;
    int32_t m_multi_count = 4;
    msg_db_t* m_multi_header = nullptr;
    int32_t m_aux_size = 64;
    int32_t m_qos_value = 0;
    uint8_t m_qos_replace = 0;
    uint8_t m_opt_flag = 0;
    ref_auto_ptr<ref_count_it> m_ssl_ctx;
    uint64_t m_aux_ptr = 0;
    int32_t m_aux_int1 = 0;
    int32_t m_aux_int2 = 3;
    std::string m_aux_text1;  // TLS error text
    std::string m_aux_text2;  // peer certificate text
    std::string m_aux_text3;
    // A byte option of the connector layer, carried to clones.
    uint8_t m_aux_flag4 = 0;
    uint32_t m_ssl_errno = 0;
    uint8_t m_mode = 0;
    ref_auto_ptr<socket_ctx_t> m_aux_ref;
    ref_auto_ptr<socket_ctx_t> m_next;

private:
    socket_ctx_t() = default;
    void finish_build();
    void build_name();

    int m_parse_result = 0;
};

}  // namespace kpl
