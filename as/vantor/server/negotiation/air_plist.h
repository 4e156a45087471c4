// Small helpers over the property-list handle interface for the request
// handlers: parsing a body, typed reads of dictionary entries, binary output.
#pragma once

#include <cstdint>
#include <string>

#include "as/vantor/server/plist/pl_handle.h"

// Parses a binary or XML property list; false on any failure.
bool air_plist_parse(const std::string& body, pl_owned& out);
// Typed reads of dict[key]; false when absent or of another kind.
bool air_plist_string(pl_handle dict, const char* key, std::string& out);
bool air_plist_data(pl_handle dict, const char* key, std::string& out);
bool air_plist_int(pl_handle dict, const char* key, int64_t& out);
// An integer as unsigned 64 bits (senders write connection ids above 2^63
// as unsigned; a negative one is taken as its two's complement).
bool air_plist_uint(pl_handle dict, const char* key, uint64_t& out);
// The binary property list of the value; empty on failure.
std::string air_plist_binary(pl_handle value);
// Base64 text, padded with '=' to a multiple of four first; false when it
// does not decode.
bool air_base64_decode(std::string text, std::string& out);
