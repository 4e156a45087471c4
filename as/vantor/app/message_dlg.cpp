/*
 * Shows messages in one modeless dialog that is created on first use, then hidden and reused. The
 * static procedure finds its object through the pointer stored in the dialog's user data and hands
 * messages on to it. The type kept by the latest show decides what dismissing the dialog does to
 * the owner window.
 */
#include "as/vantor/app/message_dlg.h"

#include "compat/window/icons.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

using namespace compat::win;

dialog_template CMessageDlg::resource() {
    dialog_template tpl;
    tpl.caption = u"Share iPhone/iPad";
    tpl.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    tpl.font_face = "Tahoma";
    tpl.font_points = 9;
    tpl.cx = 287;
    tpl.cy = 82;
    tpl.items = {
        {button_class_name, IDOK, u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 226, 61, 50, 14},
        {static_class_name, id_text, u"vantor Ap", SS_LEFT, 47, 18, 229, 32},
        {static_class_name, id_icon, u"", SS_ICON, 17, 17, 18, 18},
    };
    return tpl;
}

CMessageDlg::~CMessageDlg() {
    // A window can be destroyed only by the thread that created it, so on another thread the
    // dialog is left alone.
    if (dialog_ && is_window(dialog_) && get_window_thread_id(dialog_) == current_thread_id()) destroy_window(dialog_);
}

bool CMessageDlg::show(hwnd owner, const char16_t* text, int type) {
    // The handle goes stale when the dialog is destroyed, for instance along with its owner; the
    // check then leads to a new dialog.
    if (!dialog_ || !is_window(dialog_)) {
        dialog_ = create_dialog(resource(), owner, &CMessageDlg::procedure, reinterpret_cast<lparam>(this));
        if (!dialog_) return false;
    }
    type_ = type;
    // Creation runs WM_INITDIALOG before it returns, so the icons are already loaded here.
    const surface* icon = type == type_error ? error_icon_ : type == type_warning ? warning_icon_ : nullptr;
    if (icon) send_message(get_dlg_item(dialog_, id_icon), STM_SETICON, reinterpret_cast<wparam>(icon), 0);
    std::u16string copy = text ? std::u16string(text) : std::u16string();
    // Sending waits for the dialog to take the text, so the local copy lives long enough; null
    // text shows as empty.
    send_message(get_dlg_item(dialog_, id_text), WM_SETTEXT, 0, reinterpret_cast<lparam>(copy.c_str()));
    return show_window_async(dialog_, SW_SHOW);
}

std::intptr_t CMessageDlg::procedure(hwnd dialog, uint32_t message, wparam wp, lparam lp) {
    if (message == WM_INITDIALOG) set_window_long(dialog, GWLP_USERDATA, lp);
    auto* self = reinterpret_cast<CMessageDlg*>(get_window_long(dialog, GWLP_USERDATA));
    // Messages that arrive before WM_INITDIALOG find no object yet and get default handling.
    if (!self) return 0;
    // Creation has not returned at this point, and the handler below already needs the handle.
    if (message == WM_INITDIALOG) self->dialog_ = dialog;
    return self->on_message(message, wp, lp);
}

std::intptr_t CMessageDlg::on_message(uint32_t message, wparam wp, lparam) {
    switch (message) {
    case WM_INITDIALOG:
        center_window(dialog_, get_window_owner(dialog_));
        error_icon_ = load_system_icon(IDI_ERROR);
        warning_icon_ = load_system_icon(IDI_WARNING);
        set_window_text(dialog_, u"Share iPad/iPhone");
        return 1;
    case WM_COMMAND: {
        // The low word holds the control's id, the high word its notification code.
        const int id = static_cast<int>(wp & 0xffff);
        if (id != IDOK && id != IDCANCEL) return 0;
        show_window(dialog_, SW_HIDE);
        // Posted rather than sent, so the owner starts closing after this handler has returned.
        if (type_ == type_error) post_message(get_window_owner(dialog_), WM_CLOSE, 0, 0);
        return 1;
    }
    case WM_DESTROY:
        // The system icons live for the whole process; only the references go.
        error_icon_ = nullptr;
        warning_icon_ = nullptr;
        // Messages that follow during destruction no longer reach the object.
        set_window_long(dialog_, GWLP_USERDATA, 0);
        return 0;
    default: return 0;
    }
}
