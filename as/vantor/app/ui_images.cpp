/*
 * Loads numbered image files for the program and, for PNG, can decode them into surfaces. A load
 * first settles the folder, an override if one is set or else the type's resource folder beside
 * the program, then reads a name such as "124.png" from it. Failures on the way come back as
 * nothing or null. One mutex guards both overrides; the folder is returned by value, so files are
 * read without the lock.
 */
#include "as/vantor/app/ui_images.h"

#include <mutex>

#include "as/vantor/app/ui_resources.h"
#include "compat/paths/paths.h"
#include "compat/window/image.h"

namespace {

std::mutex& folder_mutex() {
    static std::mutex m;
    return m;
}
// Folders set by tests, by resource type.
std::string& png_folder_override() {
    static std::string f;
    return f;
}
std::string& jpg_folder_override() {
    static std::string f;
    return f;
}

constexpr size_t max_resource_bytes = 64u * 1024 * 1024;

std::unique_ptr<compat::win::surface> decode(uint32_t id, bool premultiplied) {
    auto bytes = load_png_stream(id);
    if (!bytes) return nullptr;
    auto image = std::make_unique<compat::win::surface>();
    // The empty test turns a zero-sized image into null even when decoding succeeds.
    if (!compat::win::decode_png(*bytes, *image, premultiplied) || image->empty()) return nullptr;
    return image;
}

// The caller holds folder_mutex, as override_folder refers to the shared string. An empty answer
// means the program's folder is unknown, and load_resource_file then finds nothing.
std::string resource_folder(const std::string& override_folder, const char* type) {
    if (!override_folder.empty()) return override_folder;
    std::string program = program_folder();
    return program.empty() ? std::string() : compat::path_join(program, std::string("resources/") + type);
}

std::optional<std::vector<uint8_t>> load_resource_file(const std::string& folder, uint32_t id, const char* suffix) {
    if (folder.empty()) return std::nullopt;
    std::vector<uint8_t> bytes;
    if (!compat::win::read_file(compat::path_join(folder, std::to_string(id) + suffix), bytes)) return std::nullopt;
    // An empty file counts as missing. The limit is tested after the read and is inclusive:
    // exactly 67108864 bytes still pass.
    if (bytes.empty() || bytes.size() > max_resource_bytes) return std::nullopt;
    return bytes;
}

}  // namespace

void set_png_resource_folder(const std::string& folder) {
    std::lock_guard<std::mutex> lk(folder_mutex());
    png_folder_override() = folder;
}

std::string png_resource_folder() {
    std::lock_guard<std::mutex> lk(folder_mutex());
    return resource_folder(png_folder_override(), "PNG");
}

std::optional<std::vector<uint8_t>> load_png_stream(uint32_t id) {
    return load_resource_file(png_resource_folder(), id, ".png");
}

void set_jpg_resource_folder(const std::string& folder) {
    std::lock_guard<std::mutex> lk(folder_mutex());
    jpg_folder_override() = folder;
}

std::string jpg_resource_folder() {
    std::lock_guard<std::mutex> lk(folder_mutex());
    return resource_folder(jpg_folder_override(), "JPG");
}

std::optional<std::vector<uint8_t>> load_jpg_stream(uint32_t id) {
    return load_resource_file(jpg_resource_folder(), id, ".jpg");
}

std::unique_ptr<compat::win::surface> load_png_bitmap(uint32_t id) { return decode(id, false); }

std::unique_ptr<compat::win::surface> load_png_dib(uint32_t id) { return decode(id, true); }
