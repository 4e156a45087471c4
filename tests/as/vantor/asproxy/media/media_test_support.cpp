/*
 * Gives the media tests reference data from external tools: datagrams decoded by text2pcap and
 * tshark, test video encoded by x264, and RTP captured from ffmpeg. The first two exchange data
 * with the tools through temporary files, the last through loopback sockets. An encoded stream is
 * first cut into NAL units and these can then be grouped into pictures, since the grouping expects
 * units without start codes. A tool that fails yields an empty or false result, which callers have
 * to check.
 */
#include "tests/as/vantor/asproxy/media/media_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"

namespace media_test {

namespace {

// The process id separates test processes running side by side, the counter the calls within one.
std::string temp_name(const std::string& stem) {
    static int serial = 0;
    return (std::filesystem::temp_directory_path() /
            (stem + "_" + std::to_string(getpid()) + "_" + std::to_string(serial++)))
        .string();
}

}  // namespace

std::vector<std::vector<std::string>> tshark_fields(const std::vector<bytes>& datagrams, uint16_t port,
                                                    const std::string& decode_as,
                                                    const std::vector<std::string>& fields) {
    const std::string dump = temp_name("asproxy_dump") + ".txt";
    const std::string pcap = temp_name("asproxy_capture") + ".pcap";
    {
        // The enclosing block ends this stream's life, so the dump is flushed and closed before
        // text2pcap reads it.
        std::ofstream out(dump);
        for (const bytes& d : datagrams) {
            for (size_t i = 0; i < d.size(); ++i) {
                if (i % 16 == 0) {
                    char offset[32];
                    std::snprintf(offset, sizeof offset, "%s%06zx", i == 0 ? "" : "\n", i);
                    out << offset;
                }
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02x", d[i]);
                out << hex;
            }
            out << "\n\n";
        }
    }
    test_support::run_options quiet;
    quiet.capture_err = true;
    // text2pcap puts dummy UDP headers around the payload, with port as the destination, so that
    // tshark's -d rule below can pick the decoder by it.
    const auto made = test_support::run_program(
        {"text2pcap", "-q", "-u", "40000," + std::to_string(port), dump, pcap}, quiet);
    std::filesystem::remove(dump);
    if (made.status != 0) {
        std::fprintf(stderr, "text2pcap: %s\n", made.err.c_str());
        return {};
    }
    std::vector<std::string> argv = {"tshark", "-r", pcap, "-d", "udp.port==" + std::to_string(port) + "," + decode_as,
                                     "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,", "-E",
                                     "separator=/t"};
    for (const std::string& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    const auto read = test_support::run_program(argv, quiet);
    std::filesystem::remove(pcap);
    if (read.status != 0) {
        std::fprintf(stderr, "tshark: %s\n", read.err.c_str());
        return {};
    }
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(read.out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        std::string cell;
        std::istringstream cells(line);
        while (std::getline(cells, cell, '\t')) row.push_back(cell);
        // getline yields no cell after a final tab, so a line with trailing empty fields comes out
        // short: x, tab, tab gives two cells for three fields. Padding keeps the columns lined up
        // with fields.
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

bytes x264_stream(int width, int height, int frames, const std::vector<std::string>& extra_args) {
    const std::string yuv = temp_name("asproxy_source") + ".yuv";
    const std::string out = temp_name("asproxy_x264") + ".264";
    {
        // A moving pattern, so that pictures differ and P slices carry data.
        std::ofstream f(yuv, std::ios::binary);
        // 4:2:0 layout: a full-size luma plane and two quarter-size chroma planes, 115200 bytes
        // for 320x240. The formula fits even widths and heights.
        std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3 / 2);
        for (int n = 0; n < frames; ++n) {
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    picture[static_cast<size_t>(y) * width + x] =
                        static_cast<uint8_t>((x * 7 + y * 3 + n * 5) ^ ((x / 8 + y / 8 + n) * 37));
            for (size_t i = static_cast<size_t>(width) * height; i < picture.size(); ++i)
                picture[i] = static_cast<uint8_t>(128 + ((i + n) % 64));
            f.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
        }
    }
    std::vector<std::string> argv = {"x264", "--quiet", "--no-progress", "--input-res",
                                     std::to_string(width) + "x" + std::to_string(height), "--fps", "30",
                                     "-o", out};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    argv.push_back(yuv);
    test_support::run_options quiet;
    quiet.capture_err = true;
    const auto r = test_support::run_program(argv, quiet);
    std::filesystem::remove(yuv);
    bytes stream;
    if (r.status == 0) {
        std::ifstream f(out, std::ios::binary);
        stream.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::filesystem::remove(out);
    return stream;
}

std::vector<bytes> split_annex_b(const bytes& s) {
    std::vector<bytes> nals;
    size_t i = 0;
    auto start_code = [&](size_t at) -> size_t {
        if (at + 3 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1) return 3;
        if (at + 4 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 0 && s[at + 3] == 1) return 4;
        return 0;
    };
    while (i < s.size() && start_code(i) == 0) ++i;
    while (i < s.size()) {
        i += start_code(i);
        size_t end = i;
        while (end < s.size() && start_code(end) == 0) ++end;
        // If 65 88 is followed by 00 00 00 00 01, the scan stops at the second zero, where the
        // four-byte code matches; this step takes the remaining zero off. A NAL unit does not
        // itself end in a zero byte, so no data is lost.
        size_t last = end;
        while (last > i && s[last - 1] == 0) --last;  // trailing zeros belong to the next start code
        nals.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(last));
        i = end;
    }
    return nals;
}

std::vector<std::vector<bytes>> access_units(const std::vector<bytes>& nals) {
    std::vector<std::vector<bytes>> units;
    bool vcl_seen = false;
    for (const bytes& nal : nals) {
        if (nal.empty()) continue;
        const int type = nal[0] & 0x1F;
        const bool vcl = type >= 1 && type <= 5;
        // The field is an Exp-Golomb number, in which 0 is the single bit 1, so the top bit after
        // the one-byte NAL header is enough to see it.
        const bool first_slice = vcl && nal.size() > 1 && (nal[1] & 0x80) != 0;  // first_mb_in_slice == 0
        // A new unit opens once a slice has been seen and either a picture's first slice or a
        // non-slice type other than 12 (filler) follows. Types 7, 8, 5, 1, both slices being first
        // ones, give {7, 8, 5} and {1}; further slices of a picture stay with it.
        if (units.empty() || (vcl_seen && ((!vcl && type != 12) || first_slice))) {
            units.emplace_back();
            vcl_seen = false;
        }
        units.back().push_back(nal);
        if (vcl) vcl_seen = true;
    }
    return units;
}

bool ffmpeg_rtp(const std::vector<std::string>& input_args, std::vector<bytes>* rtp, std::vector<bytes>* rtcp) {
    auto bound = [](int* port) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
        const int big = 8 << 20;
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        // The bind asked for port 0, so the kernel chose one; it is read back here for the ffmpeg
        // URL.
        socklen_t len = sizeof(addr);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        *port = ntohs(addr.sin_port);
        return s;
    };
    int rtp_port = 0, rtcp_port = 0;
    const int fds[2] = {bound(&rtp_port), bound(&rtcp_port)};
    if (fds[0] < 0 || fds[1] < 0) return false;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin"};
    argv.insert(argv.end(), input_args.begin(), input_args.end());
    argv.insert(argv.end(), {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(rtp_port) +
                                              "?rtcpport=" + std::to_string(rtcp_port) + "&pkt_size=1200"});
    test_support::run_options quiet;
    quiet.capture_err = true;
    // Nothing is read while ffmpeg runs: its packets wait in the socket buffers, which is why a
    // large size is requested above.
    const auto r = test_support::run_program(argv, quiet);
    std::vector<bytes>* outs[2] = {rtp, rtcp};
    for (int i = 0; i < 2; ++i) {
        for (;;) {
            pollfd p{fds[i], POLLIN, 0};
            // ffmpeg has already exited, so 100 ms without a packet is taken as the end of the
            // queue.
            if (::poll(&p, 1, 100) <= 0) break;
            uint8_t buf[65536];
            const ssize_t n = ::recv(fds[i], buf, sizeof(buf), 0);
            if (n <= 0) break;
            outs[i]->emplace_back(buf, buf + n);
        }
        ::close(fds[i]);
    }
    if (r.status != 0) std::fprintf(stderr, "ffmpeg: %s\n", r.err.c_str());
    return r.status == 0;
}

}  // namespace media_test
