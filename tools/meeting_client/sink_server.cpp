/*
 * Answers the two calls a host makes on a local RPC endpoint and writes a log line for each. A
 * request is unpacked by one of two free procedures, which pass it through a global pointer to
 * on_data or on_notify. Notifications name shared mappings and open or close them; later data
 * blocks only signal that something is waiting there, so a frame can be read only after its
 * mapping was announced. For a frame the visible picture is copied out, hashed, logged and
 * optionally dumped. One mutex keeps log lines whole, another guards the picture buffer.
 */
#include "tools/meeting_client/sink_server.h"

#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/vn_shm_records.h"
#include "compat/process/session.h"
#include "compat/rpc/marshal.h"
#include "compat/rpc/server.h"
#include "compat/text/utf16.h"
#include "tools/meeting_client/audio_ring_reader.h"

#include <openssl/evp.h>

#include <cstdarg>
#include <ctime>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

// Copies instead of casting because p may be unaligned. The caller must have checked that four
// bytes are there.
uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The RPC procedures and the security callback are not bound to an object, so they find the server
// here. start() sets it before registering the interface, and only one instance can be served at a
// time.
sink_server* g_server = nullptr;

// The handler's result travels in the reply, while the procedure's own return value is the RPC
// status.
void reply_i32(compat::rpc::server_call& call, int32_t v) { compat::rpc::marshal_writer(call.reply()).put_i32(v); }

uint32_t proc_data(compat::rpc::server_call& call) {
    compat::rpc::marshal_reader r(call.request());
    const uint32_t client = r.get_u32();
    const std::span<const uint8_t> bytes = r.get_counted_bytes();
    const uint32_t length = r.get_u32();
    // The length arrives twice, as the array's count and as a separate argument. Both must agree
    // and nothing may be left unread, otherwise the call is refused before the server sees it.
    if (!r.finished() || length != bytes.size()) return compat::rpc::status_bad_stub_data;
    reply_i32(call, g_server->on_data(client, std::vector<uint8_t>(bytes.begin(), bytes.end())));
    return 0;
}

uint32_t proc_notify(compat::rpc::server_call& call) {
    compat::rpc::marshal_reader r(call.request());
    const uint32_t client = r.get_u32();
    const uint32_t code = r.get_u32();
    const uint32_t value = r.get_u32();
    bool present = false;
    const std::span<const uint8_t> bytes = r.get_unique_bytes(present);
    const uint32_t length = r.get_u32();
    // The block may be null here. An absent block must come with length 0, so absent with length 4
    // is refused, while a present but empty block passes and stays distinguishable through
    // `present`.
    if (!r.finished() || (present ? length != bytes.size() : length != 0)) return compat::rpc::status_bad_stub_data;
    reply_i32(call, g_server->on_notify(client, code, value, std::vector<uint8_t>(bytes.begin(), bytes.end()), present));
    return 0;
}

// The MD5 of bytes as lower-case hex (what `ffmpeg -f framemd5` prints for a picture).
std::string md5_hex(const uint8_t* data, std::size_t length) {
    // The array fits the largest digest the library has; `size` then gives the 16 bytes MD5 fills,
    // which become 32 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1) return "-";
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string utf16_block(const std::vector<uint8_t>& block) {
    // Rounds down to whole UTF-16 units: a 7-byte block gives 3 units and its last byte is
    // ignored.
    std::u16string text(block.size() / 2, u'\0');
    std::memcpy(text.data(), block.data(), text.size() * 2);
    text.resize(compat::utf16_length(text.c_str(), text.size()));
    return compat::utf16_to_utf8(text);
}

}  // namespace

sink_server::~sink_server() { stop(); }

void sink_server::line(const char* format, ...) {
    // One whole line with one write: the driver's lines go to the same stream.
    char text[4096];
    va_list args;
    va_start(args, format);
    // One byte is held back for the newline: at most 4094 characters are formatted, the newline
    // goes to index 4094 and the terminator to 4095. Longer text is cut.
    std::vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    std::strcat(text, "\n");
    std::lock_guard<std::mutex> g(lock_);
    std::fputs(text, log_);
    std::fflush(log_);
}

uint32_t sink_server::start() {
    g_server = this;
    {
        // Room for a 1920×1088 I420 picture, written now.
        std::lock_guard<std::mutex> g(picture_lock_);
        // 1920 * 1088 * 3 / 2 is 3133440 bytes. clear() drops the contents but keeps the capacity,
        // so pictures up to this size need no allocation later.
        picture_.assign(std::size_t{1920} * 1088 * 3 / 2, 0);
        picture_.clear();
    }
    uint32_t session = 0;
    compat::process_session_id(compat::current_process_id(), session);
    // name_ is set before the steps that can fail, so stop() also tears down after a failed
    // start().
    name_ = host_rpc::sink_endpoint_name(session, compat::current_process_id());
    if (uint32_t s = compat::rpc::use_endpoint(name_)) return s;
    auto spec = std::make_shared<compat::rpc::interface_spec>();
    spec->id = host_rpc::sink_interface();
    spec->operations = {{proc_data, false}, {proc_notify, false}};
    compat::rpc::interface_options options;
    // Until allow() has supplied a process id, admit() refuses every caller.
    options.security = [](const compat::rpc::interface_id&, const compat::rpc::caller_info& caller) -> uint32_t {
        return g_server && g_server->admit(caller.pid) ? 0 : compat::rpc::status_access_denied;
    };
    return compat::rpc::register_interface(spec, options);
}

void sink_server::stop() {
    close_audio();
    // An empty name_ means start() has not run or stop() already has, so repeated calls, including
    // the destructor's, end here.
    if (name_.empty()) return;
    compat::rpc::unregister_interface(host_rpc::sink_interface(), false);
    compat::rpc::stop_endpoint(name_);
    name_.clear();
}

// Blocks are told apart by size first and by the type word at offset 4 second. The result is 0 for
// unknown blocks too; they are just logged.
int32_t sink_server::on_data(uint32_t client, const std::vector<uint8_t>& block) {
    if (block.size() == 4) {
        // The clock is read before the first log line, so the time spent writing the log does not
        // count as part of the arrival time.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t received_ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
        line("sink data client=%u length=4 record-size=%u", client, u32_at(block.data()));
        read_frame_record(u32_at(block.data()), received_ns);
    } else if (block.size() >= 8) {
        const uint32_t type = u32_at(block.data() + 4);
        // The type alone is not enough: the size must equal the record's, because the whole record
        // is copied out of the block.
        if (type == vn_shm::type_geometry && block.size() == sizeof(vn_shm::geometry_record)) {
            vn_shm::geometry_record g;
            std::memcpy(&g, block.data(), sizeof g);
            line("sink data client=%u length=60 geometry record 200: valid %d,%d %dx%d", client, g.valid_left,
                 g.valid_top, g.valid_width, g.valid_height);
        } else if (type == vn_shm::type_cursor && block.size() == sizeof(vn_shm::cursor_record)) {
            line("sink data client=%u length=20 cursor record 203", client);
        } else {
            line("sink data client=%u length=%zu type=%u", client, block.size(), type);
        }
    } else if (block.size() == 3) {
        line("sink data client=%u length=3 audio start", client);
        audio_.wake();
    } else {
        line("sink data client=%u length=%zu", client, block.size());
    }
    return 0;
}

int32_t sink_server::on_notify(uint32_t client, uint32_t code, uint32_t value, const std::vector<uint8_t>& block,
                               bool present) {
    std::string text;
    // The code decides how the block is read: UTF-16 for these three, single bytes for the next
    // two. Other codes are logged without text, except 773 below.
    if (present && (code == 1000 || code == 1002 || code == 780)) text = utf16_block(block);
    if (present && (code == 774 || code == 777)) text = std::string(reinterpret_cast<const char*>(block.data()), strnlen(reinterpret_cast<const char*>(block.data()), block.size()));
    if (present && code == 773 && block.size() == 264) {
        // The text is a field of 128 bytes at offset 128, so reading stops at 256, inside the 264
        // bytes checked above, even without a terminator.
        text = std::string(reinterpret_cast<const char*>(block.data()) + 128,
                           strnlen(reinterpret_cast<const char*>(block.data()) + 128, 128));
    }
    line("sink notify client=%u code=%u value=%u length=%zu%s%s", client, code, value, block.size(),
         text.empty() ? "" : " text=", text.c_str());
    if (code == 1000) {
        video_.close();
        const int e = video_.open_existing(text, compat::map_access::read_only);
        // `m` keeps the first error: mapping is tried only if opening succeeded, and otherwise the
        // opening error is reported.
        const int m = e == 0 ? video_.map(0) : e;
        line("video mapping %s: %s (%zu bytes)", text.c_str(), m == 0 ? "opened" : std::strerror(m), video_.size());
    } else if (code == 1001) {
        video_.close();
    } else if (code == 1002) {
        // Closing first logs the totals of the previous ring before a new one replaces it.
        close_audio();
        // Read and write: the reader hands slots back and moves the read offset.
        const int e = audio_.open(text, audio_dump_);
        line("audio mapping %s: %s", text.c_str(), e == 0 ? "opened" : std::strerror(e));
    } else if (code == 1003) {
        close_audio();
    }
    return 0;
}

void sink_server::read_frame_record(uint32_t size, uint64_t received_ns) {
    const auto* view = static_cast<const uint8_t*>(video_.data());
    // This check also keeps the subtraction of the header size further down from wrapping below
    // zero.
    if (!view || video_.mapped_size() < vn_shm::frame_header_size) {
        line("frame record: no video mapping");
        return;
    }
    vn_shm::frame_record_header head;
    // The header is copied once, so the checks and the copy loops use the same values even if the
    // host writes the mapping meanwhile.
    std::memcpy(&head, view, sizeof head);
    // The I420 picture behind the header (planes of the frame's size), when
    // the mapping holds all of it; its valid part is what the client shows.
    const int32_t width = head.frame.right, height = head.frame.bottom;
    const int32_t shown_width = head.valid_width, shown_height = head.valid_height;
    std::lock_guard<std::mutex> hold(picture_lock_);
    std::vector<uint8_t>& picture = picture_;
    picture.clear();
    // Even sizes are needed for half-size chroma planes, and the visible part must lie inside the
    // frame. The product is taken in 64 bits so that large sizes cannot overflow it. If a check
    // fails the picture stays empty and the hash is logged as "-".
    if (width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && shown_width > 0 && shown_height > 0 &&
        shown_width <= width && shown_height <= height &&
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2 <=
            video_.mapped_size() - vn_shm::frame_header_size) {
        const uint8_t* y = view + vn_shm::frame_header_size;
        const uint8_t* u = y + static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        const uint8_t* v = u + static_cast<std::size_t>(width / 2) * static_cast<std::size_t>(height / 2);
        // Copying row by row leaves out the padding: 1920x1080 shown in a 1920x1088 frame gives
        // 2073600 luma bytes.
        for (int32_t row = 0; row < shown_height; ++row)
            picture.insert(picture.end(), y + row * width, y + row * width + shown_width);
        // Chroma sizes round up, so 5 visible columns take 3 samples. With an even frame width
        // this never passes the plane's edge.
        for (const uint8_t* plane : {u, v})
            for (int32_t row = 0; row < (shown_height + 1) / 2; ++row)
                picture.insert(picture.end(), plane + row * (width / 2), plane + row * (width / 2) + (shown_width + 1) / 2);
    }
    const std::string md5 = picture.empty() ? "-" : md5_hex(picture.data(), picture.size());
    line("frame record: type=%u size=%u width=%d height=%d valid=%dx%d image-size=%u sequence=%u md5=%s "
         "received-ns=%llu",
         head.type, size, width, height, shown_width, shown_height, head.image_size, head.sequence, md5.c_str(),
         static_cast<unsigned long long>(received_ns));
    if (!frame_dump_.empty() && !picture.empty()) {
        // Opening truncates the file, so it holds the newest picture only.
        std::ofstream(frame_dump_, std::ios::binary)
            .write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    }
}

void sink_server::close_audio() {
    // Reached from stop() and from notifications 1002 and 1003, often with no ring open; then
    // nothing is logged.
    if (!audio_.is_open()) return;
    const audio_ring_follower::totals t = audio_.close();
    line("audio ring closed: records=%u bytes=%llu format=%u/%u/%u sequence=%u..%u gaps=%u%s", t.records,
         static_cast<unsigned long long>(t.bytes), t.rate, t.channels, t.bits, t.first_sequence, t.last_sequence,
         t.gaps, t.malformed ? " malformed" : "");
}
