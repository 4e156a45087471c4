"""Synthetic login-screen pictures and a numpy model of the screens drawn
from them, for the login-source tests.

  set FOLDER SET [extras]   writes every picture of set 0 (1280x720 names) or
                            1 (640x360 names) at small synthetic sizes; with
                            "extras" also the pairing-code screen and panel 12
  expect FOLDER SET OUT SCREEN FIRST FIRST_SHEET SECOND MASKED CODE PANEL NUMBER
                            writes to OUT the 24-bit screen (rows padded to 4
                            bytes) that the source should deliver; strings
                            are "-" for none

Screens are 322 x 181 (rows of 966 bytes padded to 968). Digit sheets are
16 glyphs of 11 px plus 7 spare columns, the pairing-code sheet 36 glyphs of
9 px plus 5, the error-number sheet 16 of 7 px plus 3. Panel 5 is wider than
the screens. Pixels and alpha are seeded random bytes (alpha 0 and 255 occur).
"""
import os
import struct
import sys

import numpy as np

PROMPTS = ["entermeetingid", "entermeetingiderror", "enterpassword", "enterpassworderror", "enterhostkey",
           "enterhostkeyerror", "host_in_other_meeting", "error_brute_force_attack_block",
           "webinar_panalist_pre_consent", "error_vhl_force_update"]
MESSAGES = ["pleasewaitasmeetinghasnotstartedyet", "error_failedtoconnecttothenetwork_weberror",
            "error_meetinghasendedormeetingiddoesnotexist", "error_hallbridgeisnotenabledforthismeeting",
            "error_joinfailedasmeetinghasnotstartedyet", "error_failedtoconnecttothenetwork_zoneerror",
            "error_pleaseupgradetothelatestversionofhallbridge", "error_thismeetinghasreachedmaximumcapacity",
            "error_thismeetingislocked", "error_themeetingiddoesnotexist",
            "error_failedtoconnecttothenetwork_servererror", "error_failedtoconnect_serviceerror",
            "error_failedtoconnect_servererror", "error_reachedmaximumnumberofports",
            "encryptionrequired_pleaseenableencryptionoptiononyourroomsystem",
            "error_vhl_not_allow_join_other_account", "error_host_no_another_port", "error_blacklist",
            "error_relaycast_webinar", "error_meeting_at_maximum_capacity", "error_region_not_authorized",
            "error_e2e_not_supported", "error_server_cert_invalid"]
SHEETS = [("dtfmnumbers.60x16.60.rgba.raw", "dtfmnumbers.60x16.60.rgba.raw", 16 * 11 + 7, 19),
          ("dtfmnumbersgray.60x16.60.rgba.raw", "dtfmnumbersgray.60x16.60.rgba.raw", 16 * 11 + 7, 19),
          ("pairingcodecharacters.60x36.60.rgba.raw", "pairingcodecharacters.1080.30.rgba.raw", 36 * 9 + 5, 14),
          ("error_mix_number.30x16.60.rgba.raw", "error_mix_number.30x16.30.rgba.raw", 16 * 7 + 3, 10)]
W, H = 322, 181


def suffix(which):
    return ".1280.720.rgba.raw" if which == 0 else ".640.360.rgba.raw"


def panel_size(k):
    return (400, 30) if k == 5 else (40 + 3 * k, 20 + k)


def picture(seed, width, height):
    return np.random.default_rng(seed).integers(0, 256, size=(height, width, 4), dtype=np.uint8)


def write(path, pixels):
    h, w, _ = pixels.shape
    with open(path, "wb") as f:
        f.write(struct.pack(">II", w, h) + pixels.tobytes())


def screen_names(which):
    names = [p + suffix(which) for p in PROMPTS[:6]] + ["pairingcode" + suffix(which)]
    return names + [p + suffix(which) for p in PROMPTS[6:]]


def panel_names(which):
    names = [m + suffix(which) for m in MESSAGES[:11]] + ["errorpanel12" + suffix(which)]
    return names + [m + suffix(which) for m in MESSAGES[11:]]


def make_set(folder, which, extras):
    for screen, name in enumerate(screen_names(which)):
        if screen != 6 or extras:
            write(os.path.join(folder, name), picture(100 + screen, W, H))
    for i, sheet in enumerate(SHEETS):
        write(os.path.join(folder, sheet[which]), picture(200 + i, sheet[2], sheet[3]))
    for k, name in enumerate(panel_names(which), start=1):
        if k != 12 or extras:
            write(os.path.join(folder, name), picture(300 + k, *panel_size(k)))


def blend(dst, src, x, y):
    """The blend onto 24-bit pixels, clipped to the screen."""
    h, w = src.shape[:2]
    left, top = max(x, 0), max(y, 0)
    right, bottom = min(x + w, dst.shape[1]), min(y + h, dst.shape[0])
    if left >= right or top >= bottom:
        return
    s = src[top - y:bottom - y, left - x:right - x].astype(np.int32)
    d = dst[top:bottom, left:right].astype(np.int32)
    a = s[:, :, 3:4]
    mixed = ((s[:, :, :3] * a) >> 8) + ((d * (255 - a)) >> 8)
    dst[top:bottom, left:right] = np.where(a == 0, d, mixed).astype(np.uint8)


def digits(sheet, text, masked):
    g = sheet.shape[1] // 16
    glyphs = [14 if masked else int(c) for c in text]
    return np.concatenate([sheet[:, k * g:(k + 1) * g] for k in glyphs], axis=1)


def code_glyph(c):
    return ord(c.upper()) - ord("A") if c.isalpha() else 26 + int(c)


def expect(folder, which, screen, first, first_sheet, second, masked, code, panel, number):
    def load(name):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        w, h = struct.unpack(">II", data[:8])
        return np.frombuffer(data[8:], dtype=np.uint8).reshape(h, w, 4)

    sheets = [load(s[which]) for s in SHEETS]
    out = load(screen_names(which)[screen])[:, :, :3].copy()
    sw, sh = out.shape[1], out.shape[0]
    if first:
        pic = digits(sheets[first_sheet], first, False)
        f = 0.33 if screen in (2, 3) else 0.34
        blend(out, pic, int(sw * 0.5 - pic.shape[1] // 2), int(sh * f - pic.shape[0] // 2))
    if second:
        pic = digits(sheets[0], second, masked)
        f = 0.57 if screen in (2, 3) else 0.58
        blend(out, pic, int(sw * 0.5 - pic.shape[1] // 2), int(sh * f - pic.shape[0] // 2))
    gc = sheets[2].shape[1] // 36
    screen0 = load(screen_names(which)[0])
    for j, c in enumerate(code):
        k = code_glyph(c)
        x = int(screen0.shape[1] * [0.36, 0.42, 0.48, 0.54, 0.59][j])
        blend(out, sheets[2][:, k * gc:(k + 1) * gc], x, int(screen0.shape[0] * 0.85))
    if panel:
        pic = load(panel_names(which)[panel - 1])
        blend(out, pic, int(sw * 0.5 - pic.shape[1] // 2), int(sh * 0.5 - pic.shape[0] // 2))
    if number:
        pic = digits(sheets[3], number, False)
        blend(out, pic, int(sw * 0.74), int(sh * 0.49))
    stride = (sw * 24 + 31) // 32 * 4
    rows = np.zeros((sh, stride), dtype=np.uint8)
    rows[:, :sw * 3] = out.reshape(sh, sw * 3)
    return rows.tobytes()


def main(argv):
    if argv[0] == "set":
        make_set(argv[1], int(argv[2]), len(argv) > 3 and argv[3] == "extras")
    elif argv[0] == "expect":
        folder, which, out = argv[1], int(argv[2]), argv[3]
        screen, first, first_sheet, second, masked, code, panel, number = argv[4:12]
        none = lambda s: "" if s == "-" else s
        data = expect(folder, which, int(screen), none(first), int(first_sheet), none(second), masked == "1",
                      none(code), int(panel), none(number))
        with open(out, "wb") as f:
            f.write(data)


main(sys.argv[1:])
