// The GET /info property list.
#include <cstdlib>

#include "as/vantor/server/negotiation/air_plist.h"
#include "as/vantor/server/negotiation/air_negotiation_session.h"
#include "as/vantor/server/negotiation/receiver_identity.h"

namespace {

// The fixed display description reported for the receiver's display: an
// EDID 1.3 base block and a CTA-861 extension, each ending in its checksum.
constexpr uint8_t display_edid[256] = {
    0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x04, 0x72, 0xff, 0x03, 0x00, 0x00, 0x00, 0x00,
    0x0b, 0x19, 0x01, 0x03, 0x80, 0x3e, 0x22, 0x78, 0x2e, 0x08, 0xa5, 0xa2, 0x57, 0x4f, 0xa2, 0x28,
    0x0f, 0x50, 0x54, 0xbf, 0xef, 0x80, 0x81, 0xc0, 0x81, 0x00, 0x81, 0x80, 0x95, 0x00, 0xb3, 0x00,
    0x81, 0x40, 0xd1, 0xc0, 0x71, 0x4f, 0x04, 0x74, 0x00, 0x30, 0xf2, 0x70, 0x5a, 0x80, 0xb0, 0x58,
    0x8a, 0x00, 0x6d, 0x55, 0x21, 0x00, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xfd, 0x00, 0x17,
    0x50, 0x1e, 0x63, 0x1e, 0x00, 0x0a, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0xfc,
    0x00, 0x41, 0x63, 0x65, 0x72, 0x20, 0x42, 0x32, 0x38, 0x36, 0x48, 0x4b, 0x0a, 0x20, 0x01, 0x9c,
    0x02, 0x03, 0x29, 0xf1, 0x4f, 0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x11, 0x12, 0x13, 0x1f, 0x14,
    0x06, 0x07, 0x20, 0x22, 0x23, 0x09, 0x07, 0x07, 0x83, 0x01, 0x00, 0x00, 0x6c, 0x03, 0x0c, 0x00,
    0x10, 0x00, 0x00, 0x3c, 0x20, 0x00, 0x40, 0x01, 0x03, 0x0e, 0x1f, 0x00, 0x80, 0x51, 0x00, 0x1e,
    0x30, 0x40, 0x80, 0x37, 0x00, 0x6d, 0x55, 0x21, 0x00, 0x00, 0x1c, 0x02, 0x3a, 0x80, 0x18, 0x71,
    0x38, 0x2d, 0x40, 0x58, 0x2c, 0x45, 0x00, 0x6d, 0x55, 0x21, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5c,
};
static_assert(sizeof display_edid == 256);

constexpr int64_t audio_format_mask = 67108860;
// Sent as it stands: the TXT map's own "features" text only decides whether the entry appears.
constexpr int64_t advertised_features = 53057945591;
constexpr const char* display_uuid = "e5f7a68d-7b0f-4305-984b-974f677a150b";

// Builds one entry of either list: the latency form has an audio type and two zero latencies, the
// other has the same format mask for input and output. Both carry the stream type.
pl_handle audio_entry(int64_t type, bool latency) {
    pl_handle d = pl_new_dict();
    if (latency) {
        pl_dict_set(d, "audioType", pl_new_string("default"));
        pl_dict_set(d, "inputLatencyMicros", pl_new_int(0));
        pl_dict_set(d, "outputLatencyMicros", pl_new_int(0));
    } else {
        pl_dict_set(d, "audioInputFormats", pl_new_int(audio_format_mask));
        pl_dict_set(d, "audioOutputFormats", pl_new_int(audio_format_mask));
    }
    pl_dict_set(d, "type", pl_new_int(type));
    return d;
}

}  // namespace

// Builds the reply as a tree of dictionaries and arrays under root and returns it as a binary
// property list, or an empty string when the root cannot be made. Most entries come from the TXT
// records, so the reply agrees with what those records say; the display entry is built from
// constants and the size chosen for the peer.
std::string air_negotiation_session::build_info() const {
    pl_owned root(pl_new_dict());
    if (!root) return {};
    pl_handle r = root.get();
    // The TXT records go out as raw data, and an empty one is left out rather than sent with no
    // bytes.
    if (!txt_raop_.empty()) pl_dict_set(r, "txtRAOP", pl_new_data(txt_raop_.data(), int32_t(txt_raop_.size())));
    if (!txt_airplay_.empty())
        pl_dict_set(r, "txtAirPlay", pl_new_data(txt_airplay_.data(), int32_t(txt_airplay_.size())));
    // The first pass makes audioFormats and the second audioLatencies, each with one entry for
    // type 100 and one for 101.
    for (const bool latency : {false, true}) {
        pl_handle list = pl_new_array();
        pl_array_append(list, audio_entry(100, latency));
        pl_array_append(list, audio_entry(101, latency));
        pl_dict_set(r, latency ? "audioLatencies" : "audioFormats", list);
    }
    // A match anywhere in the model is enough, so "iPad13,4" counts as handheld. An empty or
    // unknown model gets the other size.
    const bool handheld = peer_model_.find("iPad") != std::string::npos ||
                          peer_model_.find("iPhone") != std::string::npos ||
                          peer_model_.find("iPod") != std::string::npos;
    const int64_t width = handheld ? handheld_w_ : other_w_, height = handheld ? handheld_h_ : other_h_;
    pl_handle display = pl_new_dict();
    pl_dict_set(display, "edid", pl_new_data(display_edid, int32_t(sizeof display_edid)));
    pl_dict_set(display, "features", pl_new_int(14));
    pl_dict_set(display, "height", pl_new_int(height));
    // The pixel size repeats the plain size, so the two pairs must be changed together.
    pl_dict_set(display, "heightPixels", pl_new_int(height));
    pl_dict_set(display, "heightPhysical", pl_new_int(0));
    pl_dict_set(display, "overscanned", pl_new_bool(1));
    pl_dict_set(display, "refreshRate", pl_new_real(0.03333333333333333));
    pl_dict_set(display, "rotation", pl_new_bool(0));
    pl_dict_set(display, "uuid", pl_new_string(display_uuid));
    pl_dict_set(display, "width", pl_new_int(width));
    pl_dict_set(display, "widthPixels", pl_new_int(width));
    pl_dict_set(display, "widthPhysical", pl_new_int(0));
    // There is one display, but the entry is an array.
    pl_handle displays = pl_new_array();
    pl_array_append(displays, display);
    pl_dict_set(r, "displays", displays);
    pl_dict_set(r, "keepAliveLowPower", pl_new_bool(1));
    pl_dict_set(r, "keepAliveSendStatsAsBody", pl_new_bool(1));
    const auto& txt = txt_map_;
    // Copies a TXT value as a string under the reply's own key; a key the map lacks adds no entry.
    auto copy = [&](const char* txt_key, const char* info_key) {
        const auto it = txt.find(txt_key);
        if (it != txt.end()) pl_dict_set(r, info_key, pl_new_string(it->second.c_str()));
    };
    copy("pi", "pi");
    // One TXT value feeds two entries, so macAddress and deviceID are always the same.
    copy("deviceid", "macAddress");
    copy("deviceid", "deviceID");
    if (txt.count("features")) pl_dict_set(r, "features", pl_new_int(advertised_features));
    copy("model", "model");
    copy("srvname", "name");
    const receiver_key id = receiver_identity();
    // The key's own 32 bytes, as the TXT record's "pk" gives them in hex.
    pl_dict_set(r, "pk", pl_new_data(id.public_key, int32_t(sizeof id.public_key)));
    copy("srcvers", "sourceVersion");
    // The TXT text is hexadecimal while the reply holds a number: "0x44" becomes 68. The prefix is
    // optional, and text with no leading hex digits gives 0.
    if (const auto it = txt.find("flags"); it != txt.end())
        pl_dict_set(r, "statusFlags", pl_new_int(int64_t(std::strtoll(it->second.c_str(), nullptr, 16))));
    copy("vv", "vv");
    // Serialised while root still holds the tree.
    return air_plist_binary(r);
}
