"""Writes raw RGBA login-screen images for tests.

  set FOLDER SET PROMPT_W PROMPT_H   every file of set 0 (1280x720 names) or
                                     1 (640x360 names); prompts of the given
                                     size, glyph strips 60x16, messages 32x8
  raw PATH WIDTH HEIGHT BODY_BYTES   one file with that header and body length
  prompt24 PATH                      the file's pixels as 3-byte pixels, rows
                                     padded with zeros to a multiple of 4
                                     bytes, in hex
"""
import os
import struct
import sys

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
GLYPHS = [("dtfmnumbers.60x16.60.rgba.raw", "dtfmnumbers.60x16.60.rgba.raw"),
          ("dtfmnumbersgray.60x16.60.rgba.raw", "dtfmnumbersgray.60x16.60.rgba.raw"),
          ("pairingcodecharacters.60x36.60.rgba.raw", "pairingcodecharacters.1080.30.rgba.raw"),
          ("error_mix_number.30x16.60.rgba.raw", "error_mix_number.30x16.30.rgba.raw")]


def pixels(seed, width, height):
    return bytes((seed * 7 + x * 3 + y * 5 + c * 11) & 0xFF
                 for y in range(height) for x in range(width) for c in range(4))


def write(path, width, height, body):
    with open(path, "wb") as f:
        f.write(struct.pack(">II", width, height) + body)


def main(argv):
    if argv[0] == "set":
        folder, which, pw, ph = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
        suffix = ".1280.720.rgba.raw" if which == 0 else ".640.360.rgba.raw"
        seed = 1
        for name in PROMPTS:
            write(os.path.join(folder, name + suffix), pw, ph, pixels(seed, pw, ph))
            seed += 1
        for pair in GLYPHS:
            write(os.path.join(folder, pair[which]), 60, 16, pixels(seed, 60, 16))
            seed += 1
        for name in MESSAGES:
            write(os.path.join(folder, name + suffix), 32, 8, pixels(seed, 32, 8))
            seed += 1
    elif argv[0] == "raw":
        path, width, height, body = argv[1], int(argv[2], 0), int(argv[3], 0), int(argv[4])
        write(path, width, height, bytes(i & 0xFF for i in range(body)))
    elif argv[0] == "prompt24":
        with open(argv[1], "rb") as f:
            data = f.read()
        width, height = struct.unpack(">II", data[:8])
        stride = (width * 24 + 31) // 32 * 4
        out = bytearray()
        for y in range(height):
            row = data[8 + y * width * 4: 8 + (y + 1) * width * 4]
            packed = b"".join(row[x * 4: x * 4 + 3] for x in range(width))
            out += packed + bytes(stride - len(packed))
        print(out.hex())


main(sys.argv[1:])
