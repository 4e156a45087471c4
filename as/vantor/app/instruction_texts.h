// The record the instruction and password windows draw from: the mode's card
// image, the texts of the cards and the values the main window copies in
// (password, network name, receiver name).
//
// The values are written by the host object's threads and read while painting
// on the main thread; a lock keeps each copy whole.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "compat/window/surface.h"
#include "compat/window/types.h"

struct instruction_texts {
    // The process-wide record, made on first use.
    static instruction_texts& instance();

    // Loads the mode's images and texts; nothing when the mode is current.
    void load(int new_mode);
    // Drops both images and sets mode 0.
    void release();

    // Bounded copies; false (and nothing changes) for absent or too long input.
    bool set_password(const char* text, std::size_t length);         // < 16 bytes
    bool set_receiver_name(const char16_t* text, std::size_t length); // first 63 characters
    bool set_network_name(const char* text, std::size_t length);     // first 63 bytes

    // Copies for painting.
    std::string password() const;
    std::u16string receiver_name() const;
    std::string network_name() const;

    int mode = 0;
    std::unique_ptr<compat::win::surface> card_image;  // premultiplied (image 201 or 205)
    std::unique_ptr<compat::win::surface> room_card;   // straight alpha (image 205, mode 33)

    std::u16string title;               // 64: 63013 (mode 32) or 63015 (mode 33)
    std::u16string step1;               // 32: 63017
    std::u16string step2;               // 64: 63018
    std::u16string step3;               // 32: 63019
    std::u16string step4;               // 32: 63020
    std::u16string password_label;      // 32: 63014
    std::u16string network_hint;        // 256: 63007 (mode 32) or 63016 (mode 33)
    std::u16string mirroring_label;     // 32: 63008
    std::u16string short_mirroring;     // 32: 63009
    std::u16string restart_hint;        // 64: 63010
    std::u16string finding_hint;        // 256: 63021
    std::u16string old_system_hint;     // 256: 63022

    compat::win::colorref label_color = 0;
    compat::win::colorref value_color = 0;
    compat::win::colorref note_color = 0;

private:
    mutable std::mutex values_mutex_;
    char password_[16] = {};
    char network_name_[64] = {};
    char16_t receiver_name_[64] = {};
};
