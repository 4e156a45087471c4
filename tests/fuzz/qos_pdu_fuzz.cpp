// Hostile QoS PDUs: the header picks the class as the receiver does, then
// the body and its parameter table are decoded and encoded again.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/platform/util/h/msg_db.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/qos_pdu.h"

namespace {

// Maps a type to a fresh PDU object, or null for a type not listed. The target calls it twice:
// once for a throwaway object that reads the header, then for the class that header names. One
// reader runs through both steps, so the body decode continues where the header ended. A PDU that
// decodes is encoded into a second block, and its class-specific accessors are then called.
std::unique_ptr<kpl::pdu_base_t> make_pdu(uint16_t type) {
    switch (type) {
    case kpl::qos_type::recv_report:
    // Two types share this class, so the object has to be told which one it is.
    case kpl::qos_type::probe_report: return std::make_unique<kpl::qos_recv_report_pdu_t>(type);
    case kpl::qos_type::nack: return std::make_unique<kpl::nack_t>();
    case kpl::qos_type::group_ack: return std::make_unique<kpl::group_ack_t>();
    case kpl::qos_type::probe_end: return std::make_unique<kpl::qos_probe_end_pdu_t>();
    case kpl::qos_type::probe_dummy_data: return std::make_unique<kpl::qos_probe_dummy_data_pdu_t>();
    case kpl::qos_type::monitor: return std::make_unique<kpl::qos_monitor_pdu_t>();
    case kpl::qos_type::network_info: return std::make_unique<kpl::qos_network_info_pdu_t>();
    case kpl::qos_type::set_remote_bw: return std::make_unique<kpl::qos_set_remote_bw_pdu_t>();
    case kpl::qos_type::loss_congestion_confirm_request:
        return std::make_unique<kpl::qos_loss_congestion_confirm_request_pdu_t>();
    case kpl::qos_type::loss_congestion_confirm_notification:
        return std::make_unique<kpl::qos_loss_congestion_confirm_notification_pdu_t>();
    case kpl::qos_type::retrans_info: return std::make_unique<kpl::qos_retrans_info_pdu_t>();
    case kpl::qos_type::receiver_capability: return std::make_unique<kpl::qos_receiver_capability_pdu_t>();
    default: return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(size) + 1, nullptr, 0, 0));
    if (!c.get()) return 0;
    if (size > 0) (void)kpl::msg_db_t::write(c.get(), data, static_cast<uint32_t>(size), nullptr);
    (void)kpl::peek_header_size(c.get());
    kpl::byte_reader_t r(c.get());
    // The type is unknown until a header has been read, so any concrete class will do here; its
    // body is never decoded.
    auto probe = make_pdu(kpl::qos_type::set_remote_bw);
    if (probe->decode_header(r, false) != 0) return 0;
    auto pdu = make_pdu(probe->type());
    // With no class for the type, the remaining bytes are still tried as a bare parameter table.
    if (!pdu) {
        kpl::dyna_para_table_t table;
        (void)table.decode(r);
        return 0;
    }
    // The header bytes are already consumed, so the new object gets type and version byte by hand;
    // without this the encode below would lack the received values.
    pdu->set_type(probe->type());
    pdu->set_version_byte(probe->version_byte());
    if (pdu->decode(r, true) != 0) return 0;
    // Sized from the decoded content, with 64 bytes to spare.
    kpl::msg_db_holder_t out(kpl::msg_db_t::new_instance(pdu->encoded_size(false) + 64, nullptr, 0, 0));
    if (!out.get()) return 0;
    kpl::byte_writer_t w(out.get());
    (void)pdu->encode(w, false);
    // Each cast gives null for other classes, so at most the matching accessors run.
    if (auto* nack = dynamic_cast<kpl::nack_t*>(pdu.get())) (void)nack->get_ts();
    if (auto* info = dynamic_cast<kpl::qos_network_info_pdu_t*>(pdu.get())) (void)info->bandwidth_level(2);
    if (auto* settings = dynamic_cast<kpl::qos_retrans_info_pdu_t*>(pdu.get())) {
        (void)settings->ack_copies();
        (void)settings->peer_groups();
    }
    return 0;
}
