/*
 * Keeps the picture bytes in files and only their path, size, flags and use stamp in memory. store
 * writes a file and then records it, load reads it back through the recorded path, and clear
 * removes both. Storing or touching a known name gives it a new stamp from one shared counter, and
 * the lowest stamp is evicted when the cache is full. load leaves the stamp alone, so showing a
 * picture needs a touch as well.
 */
#include "as/vantor/server/liveplay/picture_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace ns_liveplay {
namespace {

std::string sha256_hex(const std::string& text) {
    uint8_t digest[32];
    struct sha_free {
        void operator()(AVSHA* p) const { av_free(p); }
    };
    std::unique_ptr<AVSHA, sha_free> sha(av_sha_alloc());
    if (!sha) return {};
    av_sha_init(sha.get(), 256);
    av_sha_update(sha.get(), reinterpret_cast<const uint8_t*>(text.data()), static_cast<unsigned>(text.size()));
    av_sha_final(sha.get(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        // High half first: the byte 0x3f becomes "3f", and 32 bytes become 64 characters.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

void picture_cache::ensure_folder() const {
    if (folder_.empty()) return;
    struct stat st {};
    // The result of mkdir is not looked at; a folder that is still missing shows up later as
    // store's -4.
    if (::stat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    ::mkdir(folder_.c_str(), 0700);
}

std::string picture_cache::path_of(const std::string& name) const {
    std::string path = folder_;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + sha256_hex(name) + ".tmp";
}

int32_t picture_cache::store(const std::string& name, const uint8_t* data, size_t length, int32_t flags) {
    const auto found = entries_.find(name);
    if (found != entries_.end()) {
        // A known name is only refreshed: the bytes passed in are not written and the file keeps
        // its content.
        found->second.stamp = ++use_counter_;
        found->second.flags = flags;
        return 0;
    }
    if (folder_.empty()) return -4;
    if (entries_.size() >= kMaxCachedPictures) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.stamp < oldest->second.stamp) oldest = it;
        ::unlink(oldest->second.path.c_str());
        entries_.erase(oldest);
    }
    const std::string path = path_of(name);
    std::unique_ptr<FILE, file_closer> f(std::fopen(path.c_str(), "wb"));
    if (!f) return -4;
    if (length > 0 && std::fwrite(data, 1, length, f.get()) != length) {
        // The entry is made only after a complete write, so a failed one leaves neither a file nor
        // a name to load.
        f.reset();
        ::unlink(path.c_str());
        return -26;
    }
    // fwrite may only have filled stdio's buffer, so a full disk can first show here; the closer
    // ignores the result of fclose.
    if (std::fflush(f.get()) != 0) {
        f.reset();
        ::unlink(path.c_str());
        return -26;
    }
    // The path is kept with the entry, so load and unlink still find the file after set_folder
    // names another folder.
    entries_[name] = entry{path, length, flags, ++use_counter_};
    return 0;
}

int32_t picture_cache::load(const std::string& name, std::vector<uint8_t>* out) {
    const auto found = entries_.find(name);
    if (found == entries_.end()) return -29;
    std::unique_ptr<FILE, file_closer> f(std::fopen(found->second.path.c_str(), "rb"));
    if (!f) return -4;
    // The size is the one recorded by store; a file that has become shorter gives -26.
    out->assign(size_t(found->second.size), 0);
    if (std::fread(out->data(), 1, out->size(), f.get()) != out->size()) return -26;
    return 0;
}

void picture_cache::touch(const std::string& name, int32_t flags) {
    const auto found = entries_.find(name);
    if (found == entries_.end()) return;
    found->second.stamp = ++use_counter_;
    found->second.flags = flags;
}

void picture_cache::clear() {
    for (const auto& [name, e] : entries_) ::unlink(e.path.c_str());
    entries_.clear();
}

}  // namespace ns_liveplay
