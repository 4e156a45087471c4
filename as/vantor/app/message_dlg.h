// The main window's message box: a modeless dialog (resource 100) with an
// icon, a text and an OK button. Closing it after an error closes the main
// window too.
#pragma once

#include <cstdint>

#include "compat/window/dialog.h"
#include "compat/window/surface.h"
#include "compat/window/types.h"

class CMessageDlg {
public:
    static constexpr int id_icon = 1000;
    static constexpr int id_text = 1001;
    // Message types.
    static constexpr int type_error = 1;
    static constexpr int type_warning = 2;
    static constexpr int type_information = 3;

    CMessageDlg() = default;
    ~CMessageDlg();
    CMessageDlg(const CMessageDlg&) = delete;
    CMessageDlg& operator=(const CMessageDlg&) = delete;

    // Creates the dialog on first use (owned by `owner`), puts the type's icon
    // and the text in and shows it without waiting; whether it was shown.
    bool show(compat::win::hwnd owner, const char16_t* text, int type);
    compat::win::hwnd handle() const { return dialog_; }
    int last_type() const { return type_; }

    // Dialog resource 100.
    static compat::win::dialog_template resource();

private:
    static std::intptr_t procedure(compat::win::hwnd dialog, uint32_t message, compat::win::wparam wp,
                                   compat::win::lparam lp);
    std::intptr_t on_message(uint32_t message, compat::win::wparam wp, compat::win::lparam lp);

    compat::win::hwnd dialog_ = nullptr;
    const compat::win::surface* error_icon_ = nullptr;
    const compat::win::surface* warning_icon_ = nullptr;
    int type_ = 0;
};
