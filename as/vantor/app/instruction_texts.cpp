/*
 * Fills the process-wide record behind the cards: load() swaps the images and resource texts of a
 * mode, and the setters and getters exchange the password and names as whole copies under one
 * mutex. That mutex does not cover the images, texts, colours or mode, so load() and release()
 * belong on the thread that paints.
 */
#include "as/vantor/app/instruction_texts.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "as/vantor/app/main_window_messages.h"
#include "as/vantor/app/ui_images.h"
#include "as/vantor/app/ui_resources.h"

namespace {

std::u16string load_text(uint32_t id, int capacity) {
    std::vector<char16_t> buffer(static_cast<size_t>(capacity), 0);
    int n = load_resource_string(id, buffer.data(), capacity);
    return n > 0 ? std::u16string(buffer.data(), static_cast<size_t>(n)) : std::u16string();
}

}  // namespace

instruction_texts& instruction_texts::instance() {
    static instruction_texts texts;
    return texts;
}

void instruction_texts::load(int new_mode) {
    // Repeated calls for one mode cost nothing, but a reload needs release() first, which sets the
    // mode to 0.
    if (new_mode == mode) return;
    release();
    if (new_mode == ui_mode_desktop) {
        card_image = load_png_dib(201);
        title = load_text(63013, 64);
        network_hint = load_text(63007, 256);
    } else if (new_mode == ui_mode_room) {
        // Image 205 is loaded in two forms: the window takes the card size from card_image, while
        // the drawing uses room_card.
        card_image = load_png_dib(205);
        room_card = load_png_bitmap(205);
        title = load_text(63015, 64);
        network_hint = load_text(63016, 256);
    }
    mode = new_mode;
    step1 = load_text(63017, 32);
    step2 = load_text(63018, 64);
    step3 = load_text(63019, 32);
    step4 = load_text(63020, 32);
    password_label = load_text(63014, 32);
    mirroring_label = load_text(63008, 32);
    short_mirroring = load_text(63009, 32);
    restart_hint = load_text(63010, 64);
    finding_hint = load_text(63021, 256);
    old_system_hint = load_text(63022, 256);
    label_color = compat::win::rgb(38, 48, 58);
    value_color = compat::win::rgb(0, 0, 0);
    note_color = compat::win::rgb(128, 128, 128);
}

void instruction_texts::release() {
    card_image.reset();
    room_card.reset();
    mode = 0;
}

bool instruction_texts::set_password(const char* text, std::size_t length) {
    // Too long a password is refused, not cut, since a shortened one would be wrong on the card.
    // At most 15 bytes fit, which keeps a terminating zero.
    if (!text || length >= sizeof password_) return false;
    std::lock_guard<std::mutex> lk(values_mutex_);
    // Clearing first removes the tail of a longer old password: "78" copied over "123456" would
    // otherwise read back as "783456".
    std::memset(password_, 0, sizeof password_);
    std::memcpy(password_, text, std::min(length, ::strnlen(text, length)));
    return true;
}

bool instruction_texts::set_receiver_name(const char16_t* text, std::size_t length) {
    if (!text || length == 0) return false;
    std::lock_guard<std::mutex> lk(values_mutex_);
    // Longer names are cut to 63 characters, so the last element stays zero; receiver_name()
    // relies on that terminator to find the end.
    std::size_t n = std::min<std::size_t>(length, 63);
    std::fill(std::begin(receiver_name_), std::end(receiver_name_), 0);
    for (std::size_t i = 0; i < n && text[i]; ++i) receiver_name_[i] = text[i];
    return true;
}

bool instruction_texts::set_network_name(const char* text, std::size_t length) {
    // Length 0 is refused and keeps the old name. To clear it, pass an empty string with length 1;
    // the cards then show the network hint.
    if (!text || length == 0) return false;
    std::lock_guard<std::mutex> lk(values_mutex_);
    std::memset(network_name_, 0, sizeof network_name_);
    std::memcpy(network_name_, text, std::min<std::size_t>({length, 63, ::strnlen(text, 63)}));
    return true;
}

std::string instruction_texts::password() const {
    std::lock_guard<std::mutex> lk(values_mutex_);
    return std::string(password_, ::strnlen(password_, sizeof password_));
}

std::u16string instruction_texts::receiver_name() const {
    std::lock_guard<std::mutex> lk(values_mutex_);
    return std::u16string(receiver_name_);
}

std::string instruction_texts::network_name() const {
    std::lock_guard<std::mutex> lk(values_mutex_);
    return std::string(network_name_, ::strnlen(network_name_, sizeof network_name_));
}
