/*
 * Holds the installer's window texts in one fixed table and hands them out by numeric id. Lookup
 * is a linear scan, and the bold variant goes through the plain one, so the length limit and the
 * handling of an id without an entry are decided in one place.
 */
#include "installer/resource_strings.h"

namespace {

struct Entry {
    uint32_t id;
    const char16_t* text;
};

// Order does not matter for lookup, but ids must stay unique, since the first match wins.
// error_code carries a %d that LoadResString returns unfilled.
constexpr Entry kStrings[] = {
    {installer_string::title_install, u"Kestrel Meet Installer"},
    {installer_string::title_upgrade, u"Kestrel Meet Update"},
    {installer_string::title_uninstall, u"Kestrel Meet Uninstaller"},
    {installer_string::initialize, u"Initialize..."},
    {installer_string::installing, u"Installing..."},
    {installer_string::updating, u"Kestrel Meet is updating, just a few seconds ..."},
    {installer_string::complete, u"Complete"},
    {installer_string::installation_failed, u"Installation Failed"},
    {installer_string::uninstalling, u"Uninstalling..."},
    {installer_string::title_firewall, u"Kestrel Meet Firewall Setup"},
    {installer_string::retry, u"Retry"},
    {installer_string::get_support, u"Get Support"},
    {installer_string::disk_full,
     u"Your disk does not have enough space to continue the Tarn installation. Make more space available and try "
     u"again."},
    {installer_string::title_service, u"Kestrel Meet Service Setup"},
    {installer_string::uninstallation_failed, u"Uninstallation Failed"},
    {installer_string::close, u"Close"},
    {installer_string::error_code, u"Error Code: %d"},
};

}  // namespace

CStdString LoadResString(uint32_t id) {
    // A string-table entry is read into 256 units, the last one the terminator.
    constexpr int kMaxUnits = 255;
    for (const Entry& entry : kStrings) {
        if (entry.id == id) return CStdString(entry.text).Left(kMaxUnits);
    }
    return CStdString();
}

CStdString LoadResStringBold(uint32_t id) {
    const CStdString text = LoadResString(id);
    // Without this check a missing id would come back as a bare pair of tags, seven units long,
    // and no longer test as empty.
    if (text.IsEmpty()) return text;
    return CStdString(u"<b>").Append(text).Append(u"</b>");
}
