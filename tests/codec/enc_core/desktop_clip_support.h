// A scripted desktop for screen-content tests and benches: a text editor
// that scrolls down by rows, is typed into, scrolls back up and then scrolls
// by whole lines, a second text window dragged across a flat desktop, a
// taskbar, and a small video window whose content changes in every picture.
#pragma once

#include <cstdint>
#include <vector>

namespace desktop_clip {

class Desktop {
public:
    // A width x height desktop (even sizes of at least 640x360).
    Desktop(int width, int height);
    // Frame t (from 0; the script runs 300 frames, 10 s at 30 frames/s, and
    // keeps scrolling by lines after that), packed I420.
    void Frame(int t, std::vector<uint8_t>* out) const;

private:
    int width_, height_;
    int textWidth_;
    std::vector<uint8_t> page_;    // the editor's page, 1 ink, 0 paper (textWidth_ wide)
    std::vector<uint8_t> window_;  // the dragged window's text, likewise
};

}  // namespace desktop_clip
