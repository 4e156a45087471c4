/*
 * Carries a record from the filter through the formatter to Emit, where the concrete handler
 * writes it. The file handler opens its file on construction and tracks its size in current_size_,
 * which decides when Emit wraps or changes files. The number of the current rolling file lives in
 * kqr_settings, so Open reads it and stores it again.
 */
#include "as/vantor/app/kqr_log_handlers.h"

#include "as/vantor/app/kqr_settings.h"
#include "compat/paths/paths.h"

#include <fcntl.h>
#include <unistd.h>

// The filter is asked first, so a dropped record costs no formatting. Write takes another way: it
// calls Emit directly, with neither filter nor formatter.
void Handler::Publish(const LogRecord& record) {
    if (filter_ != nullptr && filter_->IsFiltered(record.level)) return;
    const std::string text =
        formatter_ != nullptr ? formatter_->Format(record) : std::string(record.message ? record.message : "");
    Emit(text, record.level);
}

void Handler::Emit(const std::string&, int32_t) {}

void PluginHandler::Emit(const std::string& text, int32_t level) {
    if (sink_ != nullptr) sink_->write(text, level);
}

FileHandler::FileHandler(const LogFileConfig& config) : config_(config) { Open(); }

FileHandler::~FileHandler() = default;

bool FileHandler::MakeFileName(int32_t n, std::string& out) const {
    if (config_.name.empty()) return false;
    std::string base = compat::path_join(config_.folder, config_.name);
    // With file_count 3, number 0 gives name.ext and number 2 gives name-2.ext.
    std::string path = config_.file_count != 1 && n != 0
                           ? base + "-" + std::to_string(n) + "." + config_.extension
                           : base + "." + config_.extension;
    if (path.size() > 255) return false;  // what the system's name buffer holds
    out = std::move(path);
    return true;
}

bool FileHandler::open_path(const std::string& path, bool keep) {
    // Keep mode has no O_CREAT, so it fails for an absent file; Open relies on that to fall back
    // to creating one.
    const int fd = ::open(path.c_str(), keep ? (O_RDWR | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC),
                          0600);
    if (fd < 0) return false;
    std::FILE* f = ::fdopen(fd, keep ? "r+b" : "wb");
    if (f == nullptr) {
        ::close(fd);
        return false;
    }
    // From here the FILE owns fd, and closing the FILE closes both.
    file_.reset(f);
    path_ = path;
    return true;
}

bool FileHandler::Open() {
    if (file_) return false;
    int32_t n = 0;
    if (config_.roll) {
        n = kqr_settings::instance().log_index(config_.name);
        if (!config_.append) n = next_index(n);
    }
    std::string path;
    if (!MakeFileName(n, path)) return false;
    // A failed open is final only without append; with append the file may simply not exist yet
    // and is created below.
    if (!open_path(path, config_.append) && !config_.append) return false;
    if (config_.append) {
        if (!file_ && !open_path(path, false)) return false;
        std::fseek(file_.get(), 0, SEEK_END);
        // The stored file is already full, so the next number is taken and its old content
        // truncated. With file_count 3 the numbers run 0, 1, 2, 0.
        if (config_.roll && std::ftell(file_.get()) >= config_.max_size) {
            file_.reset();
            n = next_index(n);
            if (!MakeFileName(n, path) || !open_path(path, false)) return false;
            std::fseek(file_.get(), 0, SEEK_END);
        }
    }
    const long position = std::ftell(file_.get());
    // Reached with an oversized file when append is on without roll: the file is emptied and
    // started again.
    if (position < 0 || position > config_.max_size) {
        file_.reset();
        if (!open_path(path, false)) return false;
    }
    current_size_ = static_cast<int32_t>(std::max(0L, std::ftell(file_.get())));
    // Stored only once the file is open, so a failed open leaves the saved number as it was.
    if (config_.roll && config_.file_count > 1) kqr_settings::instance().set_log_index(config_.name, n);
    return true;
}

void FileHandler::Emit(const std::string& text, int32_t) {
    if (!file_) return;
    const auto length = static_cast<int64_t>(text.size());
    if (config_.roll && current_size_ + length > config_.max_size) {
        // With max_size 100, 90 bytes written and a text of 20, ten spaces fill the file to 100
        // and the text then overwrites bytes 0 to 19; older text stays behind it.
        if (config_.file_count == 1) {
            // One file: fill it up to the limit and wrap in place.
            for (int32_t i = current_size_; i < config_.max_size; ++i) std::fputc(' ', file_.get());
            std::fseek(file_.get(), 0, SEEK_SET);
            current_size_ = 0;
        } else if (config_.file_count > 1) {
            file_.reset();
            current_size_ = 0;
            // After a failed Open file_ is null, so this text and later ones are dropped.
            if (!Open()) return;
        }
    }
    std::fwrite(text.data(), 1, text.size(), file_.get());
    // Flushed for each text, so nothing waits in the stdio buffer if the process ends abruptly.
    std::fflush(file_.get());
    current_size_ = static_cast<int32_t>(std::min<int64_t>(current_size_ + length, INT32_MAX));
}
