// CAB package extraction through libmspack. Cabinet::CExtract extracts every
// file of a cabinet and of the cabinets that continue it into a destination
// folder, keeping the error codes and texts of the cabinet interface;
// CTarnCabPackageHelper maps its outcome to the package results.
//
// Every entry name (UTF-8 when flagged, else code page 1252) goes through the
// path policy; files and folders are created only beneath the destination,
// never through a symlink, and a next-cabinet name must be a single name in
// the cabinet's own folder. One extractor belongs to one thread.
#pragma once

#include "installer/std_string.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace Cabinet {

namespace cab_error {
inline constexpr int success = 0;
inline constexpr int cabinet_not_found = 1;
inline constexpr int not_a_cabinet = 2;
inline constexpr int unknown_version = 3;
inline constexpr int corrupt = 4;
inline constexpr int no_memory = 5;
inline constexpr int bad_compression = 6;
inline constexpr int decompress_failed = 7;
inline constexpr int write_failed = 8;
inline constexpr int reserve_mismatch = 9;
inline constexpr int wrong_next_cabinet = 10;
inline constexpr int user_abort = 11;
inline constexpr int no_library = 1000;
inline constexpr int bad_parameters = 1002;
inline constexpr int encrypted = 1008;
inline constexpr int wrong_thread = 1011;
inline constexpr int one_per_thread = 1012;
}  // namespace cab_error

// The text of a library or cabinet error code ("Unknown error" for others).
std::string_view ErrorText(int code);

// A DOS date and time (local, or UTC when `utc`) as seconds since 1970.
int64_t DosTimeToUnix(int year, int month, int day, int hour, int minute, int second, bool utc);

// Name bytes of an entry: UTF-8 when flagged, else code page 1252. False when
// they cannot be converted.
bool CabEntryNameToUtf8(std::string_view raw, bool utf8Flag, std::string& out);

class CExtract {
public:
    // What the caller is asked and told during an extraction, on the
    // extracting thread; an empty hook answers yes and is told nothing.
    struct Hooks {
        // Whether to extract the entry (its path inside the cabinet, UTF-8,
        // "/" between its parts).
        std::function<bool(const std::string& entry)> beforeCopy;
        // The file written for an entry, once it is complete.
        std::function<void(const std::string& entry, const std::string& path)> afterCopy;
        // Bytes of the entry written so far, and its size.
        std::function<void(const std::string& entry, uint64_t written, uint64_t size)> progress;
        // Each cabinet of the set as it is opened (0 for the first) with the
        // name of the one that continues it ("" for the last).
        std::function<void(int index, const std::string& next)> cabinetInfo;
        // Whether to go on to the next cabinet of the set; no stops the run
        // with 11 before anything is written.
        std::function<bool(const std::string& next)> nextCabinet;
    };

    CExtract();
    virtual ~CExtract();
    CExtract(const CExtract&) = delete;
    CExtract& operator=(const CExtract&) = delete;

    // Makes the extractor the one of this thread and its decompression
    // context ready. Fails (1011) on another thread than the creating one and
    // (1012) while another extractor is active on this thread; an extractor
    // stays active until it is destroyed.
    bool CreateFDIContext();
    // Set before an extraction; kept for the next ones.
    void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
    // Stops a running extraction at its next write (any thread): the run
    // fails with 11 and the file being written is removed.
    void Abort();

    // Whether the file starts as a cabinet ("MSCF", or "CRYP" for an encrypted one).
    static bool IsCabinet(int fd);
    // Extracts the cabinet at `cabinetPath` (its continuation cabinets are
    // looked up in the same folder). True when every file was extracted.
    // A cabinet name under 2 characters fails with 1002.
    bool ExtractFile(const std::string& cabinetPath, const std::string& destination);
    // The same from an open package file (read from offset 0, not moved). A
    // destination under 3 characters or a cabinet folder under 2 (each with
    // its final "/") fails with 1002.
    bool ExtractFd(int fd, const std::string& cabinetFolder, const std::string& destination);

    int LibraryError() const { return libraryError_; }
    int CabinetError() const { return cabinetError_; }
    int SystemError() const { return systemError_; }
    // The library error's text, else the cabinet error's.
    std::string ErrorMessage() const;
    int FilesWritten() const { return filesWritten_; }

    // Used by the file callbacks.
    struct State;

private:
    bool Run(const std::string& destination);
    State* state_;
    Hooks hooks_;
    std::thread::id creator_;
    int libraryError_ = 0;
    int cabinetError_ = 0;
    int systemError_ = 0;
    int filesWritten_ = 0;
};

}  // namespace Cabinet

class CTarnCabPackageHelper {
public:
    // 0, 10082 (empty argument, not a cabinet), 10083 (extraction failed) or
    // 10016 (the disk is full).
    uint32_t ExtractCabFile(const CStdString& package, const CStdString& destination);
    uint32_t ExtractCabFd(int fd, const CStdString& packageFolder, const CStdString& destination);
};
