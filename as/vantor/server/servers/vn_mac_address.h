// The receiver's hardware address as the servers advertise it: the first
// network adapter that is up, not a loopback and has a non-zero address.
#pragma once

#include <string>

// Upper-case hex pairs joined by ':' (with_colons) or plain; false (and an
// empty text) when no adapter qualifies.
bool vn_mac_address(std::string& out, bool with_colons);
