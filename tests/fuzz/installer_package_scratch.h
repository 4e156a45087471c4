// A scratch destination for the package fuzz targets: made once per process,
// emptied after every input.
#pragma once

#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace installer_fuzz {

inline int remove_entry(const char* path, const struct stat*, int, struct FTW* ftw) {
    if (ftw->level > 0) remove(path);
    return 0;
}

inline void empty_folder(const std::string& folder) {
    nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

inline const std::string& scratch_folder(const char* name) {
    static const std::string folder = [name] {
        std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        static std::string to_remove;
        to_remove = tmpl;
        std::atexit([] {
            empty_folder(to_remove);
            rmdir(to_remove.c_str());
        });
        return tmpl;
    }();
    return folder;
}

}  // namespace installer_fuzz
