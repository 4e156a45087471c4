// The records the crash-report module takes, laid out as its interface has
// them (little-endian, 8-byte pointers, UTF-16 texts).
#pragma once

#include <cstddef>
#include <cstdint>

// Handed to the module's install operation: 184 bytes.
struct crash_report_install_record {
    uint16_t size = 184;
    uint8_t reserved0[6] = {};
    const char16_t* application = nullptr;  // 8
    const char16_t* version = nullptr;      // 16
    const char16_t* email = nullptr;        // 24
    const char16_t* subject = nullptr;      // 32
    uint8_t reserved1[16] = {};
    void* crash_callback = nullptr;  // 56
    uint8_t reserved2[20] = {};
    uint32_t flags = 0;                  // 84
    const char16_t* privacy = nullptr;   // 88
    uint8_t reserved3[8] = {};
    uint32_t dump_type = 0;  // 104
    uint32_t reserved4 = 0;
    const char16_t* report_folder = nullptr;  // 112
    uint8_t reserved5[64] = {};
};
static_assert(sizeof(crash_report_install_record) == 184);
static_assert(offsetof(crash_report_install_record, application) == 8);
static_assert(offsetof(crash_report_install_record, subject) == 32);
static_assert(offsetof(crash_report_install_record, crash_callback) == 56);
static_assert(offsetof(crash_report_install_record, flags) == 84);
static_assert(offsetof(crash_report_install_record, privacy) == 88);
static_assert(offsetof(crash_report_install_record, dump_type) == 104);
static_assert(offsetof(crash_report_install_record, report_folder) == 112);

inline constexpr uint32_t crash_report_flags = 0x1807FFF;
// The full dump type of systems that have it (all this host runs on), and
// the plain one of older systems.
inline constexpr uint32_t crash_report_dump_full = 0xE1B75;
inline constexpr uint32_t crash_report_dump_plain = 5;

// Handed to the module's report-now operation: 96 bytes.
struct crash_report_request {
    uint16_t size = 96;
    uint8_t reserved0[6] = {};
    void* exception = nullptr;  // 8
    uint32_t type = 14;         // 16
    uint8_t reserved1[52] = {};
    uint32_t automatic = 0;  // 72: 1 unless asked for by hand
    uint8_t reserved2[12] = {};
    uint32_t value = 0;  // 88
    uint32_t reserved3 = 0;
};
static_assert(sizeof(crash_report_request) == 96);
static_assert(offsetof(crash_report_request, type) == 16);
static_assert(offsetof(crash_report_request, automatic) == 72);
static_assert(offsetof(crash_report_request, value) == 88);
