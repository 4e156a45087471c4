// Modeless dialogs from in-memory templates, with the two controls the
// system's dialogs use: "STATIC" (text, or an icon with SS_ICON) and "BUTTON"
// (push buttons that report clicks as WM_COMMAND). Sizes and positions are in
// dialog units of the template's font. There is no keyboard navigation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compat/window/types.h"

namespace compat::win {

class font;

inline constexpr uint32_t WM_SETFONT = 0x0030;
inline constexpr uint32_t WM_GETFONT = 0x0031;
inline constexpr uint32_t STM_GETICON = 0x0171;
inline constexpr uint32_t SS_LEFT = 0x0;
inline constexpr uint32_t SS_ICON = 0x3;
inline constexpr uint32_t BS_PUSHBUTTON = 0x0;
inline constexpr uint32_t BS_DEFPUSHBUTTON = 0x1;
inline constexpr uint32_t BN_CLICKED = 0;
inline constexpr uint32_t WS_TABSTOP = 0x00010000;
inline constexpr uint32_t WS_GROUP = 0x00020000;

// The classes of the controls and of dialogs.
inline constexpr const char* dialog_class_name = "#32770";
inline constexpr const char* static_class_name = "STATIC";
inline constexpr const char* button_class_name = "BUTTON";

struct dialog_item {
    std::string class_name;  // "STATIC" or "BUTTON"
    int id = 0;
    std::u16string text;
    uint32_t style = 0;  // WS_CHILD | WS_VISIBLE are added
    int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
};

struct dialog_template {
    std::u16string caption;
    uint32_t style = 0;
    uint32_t ex_style = 0;
    std::string font_face = "Tahoma";
    int16_t font_points = 9;
    int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
    std::vector<dialog_item> items;
};

// A dialog procedure: non-zero when it handled the message (for
// WM_INITDIALOG: non-zero lets the focus go to the first control).
using dlgproc = std::intptr_t (*)(hwnd dialog, uint32_t message, wparam wp, lparam lp);

// Creates the dialog (owned by `parent`) and its controls, sends WM_SETFONT
// to each control and WM_INITDIALOG (lparam = init_param) to the procedure,
// and shows it when the template has WS_VISIBLE.
hwnd create_dialog(const dialog_template& tpl, hwnd parent, dlgproc proc, lparam init_param);
hwnd get_dlg_item(hwnd dialog, int id);
bool set_dlg_item_text(hwnd dialog, int id, std::u16string_view text);
// Dialog units of a dialog to pixels.
bool map_dialog_rect(hwnd dialog, rect& r);
// The default handling of dialog messages (WM_CLOSE becomes IDCANCEL).
lresult def_dlg_proc(hwnd dialog, uint32_t message, wparam wp, lparam lp);

// Registers "#32770", "STATIC" and "BUTTON" (once; create_dialog does it).
void register_dialog_classes();

}  // namespace compat::win
