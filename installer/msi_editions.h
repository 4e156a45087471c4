// Editions of the product installed by the system's package installer. That
// installer has no counterpart here: the related products are a table of our
// own, $XDG_CONFIG_HOME/vantor/msi-related-products (one "product-code
// version" a line), empty or absent by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kMsiThresholdVersion = "5.0.24951";
// The longest version text an edition answers (a buffer of 19 characters).
inline constexpr std::size_t kMsiVersionChars = 18;
// What the table's lookups answer besides 0.
inline constexpr int kMsiErrorUnknownProduct = 1605;

// Whether the table can be reached at all (a configuration folder is known);
// without it every check answers that no edition is installed.
bool BindMsi();
// The product codes of the related editions, in the table's order: 0, or -1
// when the binding fails (an absent table lists none).
int EnumRelatedMsiProducts(std::vector<std::string>& productCodes);
// The version text of one edition (at most 18 characters): 0 and the text,
// -1 when the binding fails, 1605 for a code the table does not hold.
int GetMsiProductVersion(std::string_view productCode, std::string& version);
// Only digits and dots, exactly two dots, none first or last, none doubled.
bool IsDottedVersion(std::string_view text);
// The decimal value of the first `length` characters; 0 when one is not a digit.
uint64_t ParseDecimal(std::string_view text, std::size_t length);
// Both dotted; compared number by number from the left.
bool IsAtLeastThresholdVersion(std::string_view text);
