// Images held as program resources of type "PNG" or "JPG", found by id. On
// this platform the program's resources are files "<id>.png" in the folder
// "resources/PNG" (and "<id>.jpg" in "resources/JPG") beside the program; a
// missing one loads as null.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/window/surface.h"

// The folder holding the "PNG" resources; tests point it elsewhere.
void set_png_resource_folder(const std::string& folder);
std::string png_resource_folder();

// The resource's bytes (the stream), or nothing.
std::optional<std::vector<uint8_t>> load_png_stream(uint32_t id);
// Decoded with straight alpha (the GDI+ bitmap); null on any failure.
std::unique_ptr<compat::win::surface> load_png_bitmap(uint32_t id);
// Decoded to premultiplied BGRA, top-down (the 32-bit DIB section); null on
// any failure, a zero width or height included.
std::unique_ptr<compat::win::surface> load_png_dib(uint32_t id);

// The folder holding the "JPG" resources; tests point it elsewhere.
void set_jpg_resource_folder(const std::string& folder);
std::string jpg_resource_folder();
// The resource's bytes (a JPEG file as it stands), or nothing.
std::optional<std::vector<uint8_t>> load_jpg_stream(uint32_t id);
