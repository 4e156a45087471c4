// The receiver's hardware address as the servers advertise it: the first
// network adapter that is up, not a loopback and has a non-zero address.
#pragma once

#include <string>

namespace kpl {
struct net_adaptors_t;
}

// Upper-case hex pairs joined by ':' (with_colons) or plain; false (and an
// empty text) when no adapter qualifies. Walks the machine's adapters.
bool get_mac_address(std::string& out, bool with_colons);

// The same choice over a given adapter list (null: none). Logs each usable
// candidate's IPv4 text and the result at info level.
bool get_mac_address_in(const kpl::net_adaptors_t* list, std::string& out, bool with_colons);
