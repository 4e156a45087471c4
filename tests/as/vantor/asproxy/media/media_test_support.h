// Shared pieces of the stream receiver's tests: datagrams dissected by
// tshark (through text2pcap), and x264 streams cut into NAL units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace media_test {

using bytes = std::vector<uint8_t>;

// Writes the datagrams as UDP from port 40000 to `port` into a capture made by
// text2pcap, and answers tshark's fields, one row per datagram, each field's
// occurrences joined by ','. `decode_as` is the protocol of `port` ("rtp",
// "rtcp"). An empty result means a tool failed (the test reports it).
std::vector<std::vector<std::string>> tshark_fields(const std::vector<bytes>& datagrams, uint16_t port,
                                                    const std::string& decode_as,
                                                    const std::vector<std::string>& fields);

// An Annex B H.264 stream made by x264 from a synthetic source, and its NAL
// units without start codes.
bytes x264_stream(int width, int height, int frames, const std::vector<std::string>& extra_args);
std::vector<bytes> split_annex_b(const bytes& stream);

// One access unit per picture: the NAL units from one picture's first VCL
// NAL (or the parameter sets before it) up to the next.
std::vector<std::vector<bytes>> access_units(const std::vector<bytes>& nals);

// Runs ffmpeg's RTP muxer (`input_args` then "-f rtp" to two loopback
// sockets of this process) and answers the RTP and RTCP datagrams it sent.
// False when ffmpeg failed.
bool ffmpeg_rtp(const std::vector<std::string>& input_args, std::vector<bytes>* rtp, std::vector<bytes>* rtcp);

}  // namespace media_test
