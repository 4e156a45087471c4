// Editions of the product installed by the system's package installer. That
// installer has no counterpart here: the related products are a table of our
// own, $XDG_CONFIG_HOME/vantor/msi-related-products (one "product-code
// version" a line), empty or absent by default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kMsiThresholdVersion = "5.0.24951";

struct MsiProduct {
    std::string productCode;
    std::string version;
};

// 0 and the list, or -1 when the table cannot be read (an absent table is empty).
int EnumRelatedMsiProducts(std::vector<MsiProduct>& list);
// Only digits and dots, exactly two dots, none first or last, none doubled.
bool IsDottedVersion(std::string_view text);
// The decimal value of the first `length` characters; 0 when one is not a digit.
uint64_t ParseDecimal(std::string_view text, std::size_t length);
// Both dotted; compared number by number from the left.
bool IsAtLeastThresholdVersion(std::string_view text);
