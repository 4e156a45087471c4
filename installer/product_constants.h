// The product's constants that the installer writes or compares.
#pragma once

// Fixed texts held as inline constexpr pointers, so that including this header in several sources
// still gives one object each; some are UTF-16 and others narrow, as their types show.
inline constexpr const char16_t* kProductVersionText = u"5.1.0 (1)";
inline constexpr const char16_t* kSupportAddress = u"https://www.kestrelmeet.com/support";
inline constexpr const char* kElevationPolicyGuid = "{6B1C8F52-3E1D-4C57-9A9D-2F0E6C51B7A4}";
inline constexpr const char* kResellerPluginKey = "@kestrelmeet.com/KTXMeetingsPlugin";
inline constexpr const char16_t* kClientProgramName = u"KestrelMeet.exe";
inline constexpr const char16_t* kPublisher = u"Marlow Communications.";
