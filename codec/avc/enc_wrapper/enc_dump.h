// The encoder's debugging assistant: switched on by "rvccodec.cfg" in its
// base folder (the current directory unless a test gives another), it
// appends the encoder's parameter calls as text (".ucfg"), the raw input
// pictures (".yuv" / ".rgb") and each layer's bitstream (".264", a new file
// at every SPS) to a dated folder "dump<Y>-<M>-<D>_pro<profile>" under the
// base. The configuration file must be a regular file (not a link); the
// files are opened for appending without following links and created 0600.
// Nothing in the encoder creates an assistant on its own.
//
// Threads: used by the encoder's driving thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "codec/util/encoder_api.h"
#include "codec/util/trace.h"

namespace ns_codec {

class rvcCEncodeConfig;

class rvcCEncAssit {
public:
    explicit rvcCEncAssit(int32_t profile, std::string base = ".");
    virtual ~rvcCEncAssit() = default;

    // 1 when the configuration file was read (keys loaded), else 0 (all keys 0).
    int32_t ReadConfig();
    // Appends one entry for a SetParam call of `type` with its record.
    void DumpConfig(int32_t type, const void* record);
    // Bitstream and source dumps of one encoded picture: 0 without the
    // configuration file or when the bitstream dump stopped; else the source
    // dump's result when it is on, or the profile filter.
    int32_t DumpPicture(const ns_util::rvcVppPicDesc& picture, const ns_util::rvcEncodeOutput& output,
                        const rvcCEncodeConfig& config);
    // 1 written, 0 not.
    int32_t DumpInput(const ns_util::rvcVppPicDesc& picture);
    // Each output record i (up to five) is appended to the ".264" file of its
    // layer's size (the configuration's layer i, coded size); a record that
    // starts with an SPS starts a new file. 1 all written; 0 at the first
    // record whose layer has no file yet, or whose file does not open.
    int32_t DumpBitstream(const ns_util::rvcEncodeOutput& output, const rvcCEncodeConfig& config);

    const std::string& folder() const { return folder_; }
    int32_t profile_filter() const { return profile_filter_; }
    // 1 when the last check read the configuration file.
    int32_t loaded() const { return loaded_; }
    // 1: the configuration file is read again at every check (no time limit).
    int32_t always_reload() const { return always_reload_; }

private:
    bool FilterPasses() const { return profile_filter_ == -1 || profile_filter_ == profile_; }
    std::string Path(const std::string& name) const { return base_ + "/" + folder_ + "/" + name; }

    std::map<int32_t, std::string> bs_files_;
    ns_util::rvcCTimer timer_;  // started at creation
    int32_t loaded_ = 0;
    int32_t always_reload_ = 1;
    int32_t frame_num_ = 0;
    int32_t config_num_ = 0;
    int32_t profile_;
    std::string base_;
    std::string folder_;
    std::string config_path_;
    int32_t profile_filter_ = 0;
    int32_t enable_dump_cfg_ = 0;
    int32_t enable_dump_source_ = 0;
    int32_t enable_dump_bs_ = 0;
};

}  // namespace ns_codec
