// Byte chains from and to hex text for the packet-protocol codec tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/util/h/msg_db.h"

namespace packet_test {

// An owned one-node chain holding `bytes`, with `room` bytes more behind them.
kpl::msg_db_t* chain_of(const std::vector<uint8_t>& bytes, uint32_t room = 0);
kpl::msg_db_t* chain_of_hex(const std::string& hex, uint32_t room = 0);
// An empty owned one-node chain of `capacity` bytes.
kpl::msg_db_t* empty_chain(uint32_t capacity = 2048);
// The unread bytes of a chain, not consumed.
std::vector<uint8_t> bytes_of(const kpl::msg_db_t* chain);
std::string hex_of(const kpl::msg_db_t* chain);

}  // namespace packet_test
