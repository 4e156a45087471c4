// Message numbers, styles, flags and codes of the window layer. The values are
// the window system's own: the system's code, its peers and its private
// messages (WM_USER + n) are numbered against them.
#pragma once

#include <cstdint>

#include "compat/window/types.h"

namespace compat::win {

// Messages.
inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_MOVE = 0x0003;
inline constexpr uint32_t WM_SIZE = 0x0005;
inline constexpr uint32_t WM_ACTIVATE = 0x0006;
inline constexpr uint32_t WM_SETFOCUS = 0x0007;
inline constexpr uint32_t WM_KILLFOCUS = 0x0008;
inline constexpr uint32_t WM_ENABLE = 0x000A;
inline constexpr uint32_t WM_SETTEXT = 0x000C;
inline constexpr uint32_t WM_GETTEXT = 0x000D;
inline constexpr uint32_t WM_GETTEXTLENGTH = 0x000E;
inline constexpr uint32_t WM_PAINT = 0x000F;
inline constexpr uint32_t WM_CLOSE = 0x0010;
// Ends a message loop instead of reaching a window: get_message answers 0 for it, and
// message_loop::run returns its wparam as the exit code.
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_ERASEBKGND = 0x0014;
inline constexpr uint32_t WM_SHOWWINDOW = 0x0018;
// As native_mouse sends it, wparam is the window under the pointer, and lparam packs the hit-test
// code in the low half and the mouse message in the high half.
inline constexpr uint32_t WM_SETCURSOR = 0x0020;
inline constexpr uint32_t WM_GETMINMAXINFO = 0x0024;
inline constexpr uint32_t WM_WINDOWPOSCHANGING = 0x0046;
inline constexpr uint32_t WM_WINDOWPOSCHANGED = 0x0047;
inline constexpr uint32_t WM_INPUTLANGCHANGE = 0x0051;
inline constexpr uint32_t WM_DISPLAYCHANGE = 0x007E;
inline constexpr uint32_t WM_SETICON = 0x0080;
inline constexpr uint32_t WM_NCCREATE = 0x0081;
inline constexpr uint32_t WM_NCDESTROY = 0x0082;
inline constexpr uint32_t WM_NCCALCSIZE = 0x0083;
// Asked with screen coordinates in lparam; the answer is one of the HT codes below and decides
// between a client and a non-client mouse message.
inline constexpr uint32_t WM_NCHITTEST = 0x0084;
inline constexpr uint32_t WM_NCPAINT = 0x0085;
// The non-client messages keep the order of the client ones from WM_MOUSEMOVE on, a constant
// 0x0160 lower. native_mouse relies on that distance to convert between them.
inline constexpr uint32_t WM_NCMOUSEMOVE = 0x00A0;
inline constexpr uint32_t WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr uint32_t WM_NCLBUTTONUP = 0x00A2;
inline constexpr uint32_t WM_NCLBUTTONDBLCLK = 0x00A3;
inline constexpr uint32_t WM_KEYDOWN = 0x0100;
inline constexpr uint32_t WM_KEYUP = 0x0101;
inline constexpr uint32_t WM_CHAR = 0x0102;
inline constexpr uint32_t WM_SYSKEYDOWN = 0x0104;
inline constexpr uint32_t WM_SYSKEYUP = 0x0105;
inline constexpr uint32_t WM_INITDIALOG = 0x0110;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t STM_SETICON = 0x0170;
// For each button the order is down, up, double click. click_kind adds 2 to a press to get its
// double click: 0x0201 becomes 0x0203.
inline constexpr uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr uint32_t WM_RBUTTONDOWN = 0x0204;
inline constexpr uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr uint32_t WM_RBUTTONDBLCLK = 0x0206;
inline constexpr uint32_t WM_MBUTTONDOWN = 0x0207;
inline constexpr uint32_t WM_MBUTTONUP = 0x0208;
inline constexpr uint32_t WM_MBUTTONDBLCLK = 0x0209;
inline constexpr uint32_t WM_MOUSEWHEEL = 0x020A;
// The extra buttons keep the same order, but is_button_down does not list them, so click_kind
// passes their presses through unchanged.
inline constexpr uint32_t WM_XBUTTONDOWN = 0x020B;
inline constexpr uint32_t WM_XBUTTONUP = 0x020C;
inline constexpr uint32_t WM_XBUTTONDBLCLK = 0x020D;
inline constexpr uint32_t WM_MOUSEHWHEEL = 0x020E;
inline constexpr uint32_t WM_SIZING = 0x0214;
inline constexpr uint32_t WM_CAPTURECHANGED = 0x0215;
inline constexpr uint32_t WM_MOVING = 0x0216;
inline constexpr uint32_t WM_ENTERSIZEMOVE = 0x0231;
inline constexpr uint32_t WM_EXITSIZEMOVE = 0x0232;
inline constexpr uint32_t WM_DPICHANGED = 0x02E0;
// Numbers from here up to WM_APP are private to a window class, so the same number can mean
// different things to different windows.
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_APP = 0x8000;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;

// SetWindowPos flags.
inline constexpr uint32_t SWP_NOSIZE = 0x0001;
// The SWP_NO flags switch a step off, so passing zero asks for move, size and reorder together. To
// leave all three alone, combine the first three flags: 0x0007.
inline constexpr uint32_t SWP_NOMOVE = 0x0002;
inline constexpr uint32_t SWP_NOZORDER = 0x0004;
inline constexpr uint32_t SWP_NOREDRAW = 0x0008;
inline constexpr uint32_t SWP_NOACTIVATE = 0x0010;
// Combined with the three flags above, 0x0027, it has the frame recalculated without moving the
// window.
inline constexpr uint32_t SWP_FRAMECHANGED = 0x0020;
inline constexpr uint32_t SWP_SHOWWINDOW = 0x0040;
inline constexpr uint32_t SWP_HIDEWINDOW = 0x0080;
inline constexpr uint32_t SWP_NOCOPYBITS = 0x0100;
inline constexpr uint32_t SWP_NOOWNERZORDER = 0x0200;
inline constexpr uint32_t SWP_NOSENDCHANGING = 0x0400;
inline constexpr uint32_t SWP_DEFERERASE = 0x2000;
inline constexpr uint32_t SWP_ASYNCWINDOWPOS = 0x4000;

// Z-order placeholders of SetWindowPos.
inline const hwnd HWND_TOP = nullptr;
// These are markers rather than windows and must not be looked up as handles. HWND_TOP equals a
// null handle, so null in an insert-after position means "on top", not "unspecified".
inline const hwnd HWND_BOTTOM = reinterpret_cast<hwnd>(static_cast<std::intptr_t>(1));
inline const hwnd HWND_TOPMOST = reinterpret_cast<hwnd>(static_cast<std::intptr_t>(-1));
inline const hwnd HWND_NOTOPMOST = reinterpret_cast<hwnd>(static_cast<std::intptr_t>(-2));

// Window styles.
inline constexpr uint32_t WS_OVERLAPPED = 0x00000000;
// Uses the highest bit, so a style held in a signed 32-bit value turns negative; test it with a
// mask rather than by comparison.
inline constexpr uint32_t WS_POPUP = 0x80000000;
inline constexpr uint32_t WS_CHILD = 0x40000000;
inline constexpr uint32_t WS_MINIMIZE = 0x20000000;
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
// deepest_at passes over disabled children, so a click on one goes to the window beneath it in the
// tree, its parent.
inline constexpr uint32_t WS_DISABLED = 0x08000000;
inline constexpr uint32_t WS_CLIPSIBLINGS = 0x04000000;
inline constexpr uint32_t WS_CLIPCHILDREN = 0x02000000;
inline constexpr uint32_t WS_MAXIMIZE = 0x01000000;
// This is WS_BORDER and WS_DLGFRAME together: 0x00800000 | 0x00400000. Compare the masked value
// with the whole constant, since a nonzero result can come from a border alone.
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr uint32_t WS_BORDER = 0x00800000;
inline constexpr uint32_t WS_DLGFRAME = 0x00400000;
inline constexpr uint32_t WS_SYSMENU = 0x00080000;
inline constexpr uint32_t WS_THICKFRAME = 0x00040000;
inline constexpr uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000;
// The low 16 bits belong to the window class, so the DS values have this meaning for dialogs only.
inline constexpr uint32_t DS_SETFONT = 0x00000040;
inline constexpr uint32_t DS_MODALFRAME = 0x00000080;

// Extended window styles.
inline constexpr uint32_t WS_EX_DLGMODALFRAME = 0x00000001;
inline constexpr uint32_t WS_EX_TOPMOST = 0x00000008;
// deepest_at does not look at this bit; input passes through a window when its hit test answers
// HTTRANSPARENT.
inline constexpr uint32_t WS_EX_TRANSPARENT = 0x00000020;
inline constexpr uint32_t WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr uint32_t WS_EX_WINDOWEDGE = 0x00000100;
inline constexpr uint32_t WS_EX_CLIENTEDGE = 0x00000200;
inline constexpr uint32_t WS_EX_APPWINDOW = 0x00040000;
// Extended styles are a separate word: this value equals WS_SYSMENU in the ordinary styles, so the
// two sets must not be mixed.
inline constexpr uint32_t WS_EX_LAYERED = 0x00080000;
inline constexpr uint32_t WS_EX_NOACTIVATE = 0x08000000;

// Class styles.
inline constexpr uint32_t CS_VREDRAW = 0x0001;
inline constexpr uint32_t CS_HREDRAW = 0x0002;
// Without this class style click_kind returns a second press unchanged, and the window sees two
// plain presses.
inline constexpr uint32_t CS_DBLCLKS = 0x0008;
inline constexpr uint32_t CS_OWNDC = 0x0020;

// System colour indexes (a class background of COLOR_WINDOW + 1 paints white).
inline constexpr int COLOR_WINDOW = 5;
// The added 1 in a class background keeps index 0 distinct from a null brush, so this colour is
// given as 16.
inline constexpr int COLOR_BTNFACE = 15;

// Hit-test codes.
inline constexpr int HTERROR = -2;
// Being negative, it must be read from the message result as a signed number.
inline constexpr int HTTRANSPARENT = -1;
inline constexpr int HTNOWHERE = 0;
inline constexpr int HTCLIENT = 1;
inline constexpr int HTCAPTION = 2;
inline constexpr int HTSYSMENU = 3;
// The eight sizing codes follow the order of the WMSZ edges, offset by 9: HTLEFT 10 matches
// WMSZ_LEFT 1, and HTBOTTOMRIGHT 17 matches WMSZ_BOTTOMRIGHT 8.
inline constexpr int HTLEFT = 10;
inline constexpr int HTRIGHT = 11;
inline constexpr int HTTOP = 12;
inline constexpr int HTTOPLEFT = 13;
inline constexpr int HTTOPRIGHT = 14;
inline constexpr int HTBOTTOM = 15;
inline constexpr int HTBOTTOMLEFT = 16;
inline constexpr int HTBOTTOMRIGHT = 17;
inline constexpr int HTBORDER = 18;

// WM_SIZE kinds.
inline constexpr wparam SIZE_RESTORED = 0;
inline constexpr wparam SIZE_MINIMIZED = 1;
inline constexpr wparam SIZE_MAXIMIZED = 2;

// WM_SIZING edges.
inline constexpr wparam WMSZ_LEFT = 1;
inline constexpr wparam WMSZ_RIGHT = 2;
inline constexpr wparam WMSZ_TOP = 3;
// A corner is the sum of its edges: top 3 plus left 1 is 4, bottom 6 plus right 2 is 8. They are
// still numbers, not bits, since WMSZ_TOP is 3.
inline constexpr wparam WMSZ_TOPLEFT = 4;
inline constexpr wparam WMSZ_TOPRIGHT = 5;
inline constexpr wparam WMSZ_BOTTOM = 6;
inline constexpr wparam WMSZ_BOTTOMLEFT = 7;
inline constexpr wparam WMSZ_BOTTOMRIGHT = 8;

// Mouse key state in mouse messages.
inline constexpr wparam MK_LBUTTON = 0x0001;
// Bits that combine: left button with Control is 0x0009.
inline constexpr wparam MK_RBUTTON = 0x0002;
inline constexpr wparam MK_SHIFT = 0x0004;
inline constexpr wparam MK_CONTROL = 0x0008;
inline constexpr wparam MK_MBUTTON = 0x0010;

// PeekMessage flags.
inline constexpr uint32_t PM_NOREMOVE = 0x0000;
// The default is zero, so removal is tested by this bit.
inline constexpr uint32_t PM_REMOVE = 0x0001;
inline constexpr uint32_t PM_NOYIELD = 0x0002;

// Window data indexes.
inline constexpr int GWLP_WNDPROC = -4;
// Negative indexes name built-in fields, while indexes from zero up address a window's extra
// bytes.
inline constexpr int GWLP_HWNDPARENT = -8;
// GCLP_HCURSOR is also -12; window and class indexes belong to different calls.
inline constexpr int GWLP_ID = -12;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;

// Class data indexes.
inline constexpr int GCLP_HCURSOR = -12;

// Monitors.
inline constexpr uint32_t MONITOR_DEFAULTTONULL = 0;
// The three defaults are alternatives, not bits to combine.
inline constexpr uint32_t MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr uint32_t MONITOR_DEFAULTTONEAREST = 2;
inline constexpr uint32_t MONITORINFOF_PRIMARY = 1;

// System metrics and device capabilities.
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
inline constexpr int SM_CXSMICON = 49;
inline constexpr int SM_CYSMICON = 50;
// The virtual screen spans all monitors, so its left and top can be negative when one lies left of
// or above the primary.
inline constexpr int SM_XVIRTUALSCREEN = 76;
inline constexpr int SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;
inline constexpr int SM_CMONITORS = 80;
// From here on the numbers are device capabilities, a separate numbering from the SM metrics.
inline constexpr int HORZRES = 8;
inline constexpr int VERTRES = 10;
// Dots per logical inch; 96 stands for 100% scaling, so 144 is 150%.
inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;

// Layered windows.
inline constexpr uint32_t LWA_COLORKEY = 0x1;
inline constexpr uint32_t LWA_ALPHA = 0x2;
// The first two bits match the LWA ones, but they go to a different call, and ULW_OPAQUE has no
// LWA counterpart.
inline constexpr uint32_t ULW_COLORKEY = 0x1;
inline constexpr uint32_t ULW_ALPHA = 0x2;
inline constexpr uint32_t ULW_OPAQUE = 0x4;

// Timers.
inline constexpr uint32_t USER_TIMER_MINIMUM = 0x0000000A;
// In milliseconds, the largest positive signed 32-bit value, about 24.8 days.
inline constexpr uint32_t USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// WM_SETICON kinds; lparam carries a `const surface*` (straight-alpha
// BGRA) that the caller keeps alive while the window shows it.
inline constexpr wparam ICON_SMALL = 0;
inline constexpr wparam ICON_BIG = 1;

// Dialog results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Error numbers left by failing calls (last_error()).
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr uint32_t ERROR_INVALID_THREAD_ID = 1444;
inline constexpr uint32_t ERROR_NOT_ENOUGH_QUOTA = 1816;

// The error number of the calling thread's last failed window-layer call.
uint32_t last_error();
// Affects the calling thread's number, so an error must be read on the thread where the call
// failed.
void set_last_error(uint32_t code);

}  // namespace compat::win
