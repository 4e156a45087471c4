// The pipeline's small file cache of named pictures (cover art and the
// like): at most 16 files in the cache folder, the least recently stored or
// shown one evicted first, all deleted when the pipeline closes. A file is
// named after the SHA-256 of the picture's name (hex) with ".tmp", so names
// from the network never become paths.
//
// Thread: the router's (under the pipeline lock).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ns_liveplay {

inline constexpr size_t kMaxCachedPictures = 16;

class picture_cache {
public:
    ~picture_cache() { clear(); }

    void set_folder(const std::string& folder) { folder_ = folder; }
    const std::string& folder() const { return folder_; }
    // Creates the folder (one level) when missing.
    void ensure_folder() const;

    // 0, -4 the file cannot be made, -26 short write.
    int32_t store(const std::string& name, const uint8_t* data, size_t length, int32_t flags);
    // 0 with the bytes, -29 not cached, -4 cannot open, -26 short read.
    int32_t load(const std::string& name, std::vector<uint8_t>* out);
    // Marks a cached name as just shown.
    void touch(const std::string& name, int32_t flags);
    // Deletes every cached file (the use counter keeps counting).
    void clear();

    std::string path_of(const std::string& name) const;
    size_t size() const { return entries_.size(); }

private:
    struct entry {
        std::string path;
        uint64_t size = 0;
        int32_t flags = 0;
        uint32_t stamp = 0;
    };
    std::string folder_;
    std::map<std::string, entry> entries_;
    uint32_t use_counter_ = 0;
};

}  // namespace ns_liveplay
