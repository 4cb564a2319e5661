#pragma once
// Writes received frames per input into a directory: video as an elementary stream (Annex B
// H.264/H.265, concatenated JPEG, MPEG-4 visual), audio as raw payload bytes.
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/host/lib/RecordStore.h"

namespace hoststub {

enum class StreamFormat { Unknown, H264, H265, Jpeg, Mpeg4, Audio };

// The file name extension of a format ("h264", "h265", "mjpeg", "m4v", "raw", "bin").
const char* FormatExtension(StreamFormat format);

// Tells the format of a video frame. The codec bits of the record type are not enough on their
// own: H.265 frames arrive with the value 0, and callers differ in the numbering they pass, so the
// bytes decide where they can and the value only where the bytes are silent.
StreamFormat SniffVideoFormat(uint32_t codec, const uint8_t* data, size_t length);

// Decoded FrameAddress: device number, input index and stream index.
struct FrameAddressParts {
    uint32_t device = 0, input = 0, stream = 0;
};
FrameAddressParts SplitFrameAddress(uint32_t address);

class FrameFiles {
public:
    explicit FrameFiles(std::string directory);
    ~FrameFiles();
    FrameFiles(const FrameFiles&) = delete;
    FrameFiles& operator=(const FrameFiles&) = delete;

    // Creates the directory (one level) when it is missing.
    bool Prepare(std::string* error);
    // Appends one frame record's payload to its input's file. Thread-safe.
    void Add(const StoredRecord& record);
    void CloseAll();

    // Per FrameAddress, the files written (in the order they were opened).
    std::map<uint32_t, std::vector<std::string>> Files() const;
    std::vector<std::string> Errors() const;

private:
    struct Output {
        StreamFormat format = StreamFormat::Unknown;
        FILE* file = nullptr;
        int generation = 0;
        std::vector<std::string> paths;
        bool failed = false;
    };
    bool Open(uint32_t source, uint32_t kind, Output& out, StreamFormat format);

    std::string directory_;
    mutable std::mutex mutex_;
    std::map<uint32_t, Output> outputs_;
    std::vector<std::string> errors_;
};

}  // namespace hoststub
