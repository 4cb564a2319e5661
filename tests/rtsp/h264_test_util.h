/*
 * Builds H.264 units bit by bit and, in the other direction, takes finished streams apart for
 * comparison. BuildSps writes its fields into a BitWriter, whose padded bytes pass through Nal and
 * Escape; AnnexB then joins units into a stream, and SplitNalUnits reverses that. Probe and
 * FrameHashes run command-line tools on a file and reduce their output to one line per frame,
 * which Lines can count.
 */
#pragma once
#include "tests/common/PeerProcess.h"
// Small helpers for the H.264 tests: a bit writer for hand-made units, fixture loading and
// splitting byte streams into NAL units.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace h264test {

using Bytes = std::vector<uint8_t>;

// Bits go in most significant first. Between calls the low n_ bits of cur_ are those not yet
// stored, and n_ stays between 0 and 7.
class BitWriter {
public:
    void Bit(uint32_t b) {
        cur_ = static_cast<uint8_t>((cur_ << 1) | (b & 1));
        if (++n_ == 8) {
            out_.push_back(cur_);
            cur_ = 0;
            n_ = 0;
        }
    }
    // Leading zeros are kept, and a count of 0 writes nothing. The count must not exceed 64, the
    // width of v.
    void Bits(uint64_t v, int count) {
        for (int i = count - 1; i >= 0; --i) Bit(static_cast<uint32_t>((v >> i) & 1));
    }
    // Unsigned Exp-Golomb code: v + 1 in binary behind one zero fewer than it has digits. For v =
    // 4, x is 101 and len is 2, so 00101 is written. The largest 64-bit value is not allowed,
    // since v + 1 would wrap to 0.
    void Ue(uint64_t v) {
        uint64_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        Bits(0, len);
        Bits(x, len + 1);
    }
    // Signed values alternate around zero before coding: 0, 1, -1, 2 become 0, 1, 2, 3.
    void Se(int64_t v) { Ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
    // Writes a bit string such as "00101".
    void Str(const char* s) {
        // Other characters are skipped, so groups of bits may be separated by spaces.
        for (; *s; ++s)
            if (*s == '0' || *s == '1') Bit(*s == '1');
    }
    // rbsp_trailing_bits
    void Trailing() {
        // The stop bit is written even on a byte boundary, where it adds a whole byte 0x80.
        Bit(1);
        while (n_ != 0) Bit(0);
    }
    // Pads with zero bits to a byte boundary.
    Bytes Raw() {
        // Padding goes into a copy, so the writer can continue from its unpadded state.
        Bytes b = out_;
        // Pending bits sit at the low end and must move up: 101 with n_ = 3 becomes 0xA0.
        if (n_) b.push_back(static_cast<uint8_t>(cur_ << (8 - n_)));
        return b;
    }

private:
    Bytes out_;
    uint8_t cur_ = 0;
    int n_ = 0;
};

// Inserts emulation-prevention bytes, as an encoder does.
inline Bytes Escape(const Bytes& rbsp) {
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zeros a byte of 0 to 3 could look like a start code or an escape: 00 00 01
        // becomes 00 00 03 01. The count restarts because the inserted 3 breaks the run, so four
        // zeros become 00 00 03 00 00.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// A NAL unit: header byte and escaped payload.
inline Bytes Nal(uint8_t header, const Bytes& rbsp) {
    Bytes out{header};
    Bytes esc = Escape(rbsp);
    out.insert(out.end(), esc.begin(), esc.end());
    return out;
}

// Joins the parts as they are, without start codes or escaping.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline const Bytes kStartCode{0, 0, 0, 1};

// Annex B: every unit behind a four-byte start code.
inline Bytes AnnexB(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), kStartCode.begin(), kStartCode.end());
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The fields of a hand-made SPS; defaults give a 1280 x 720 baseline stream.
struct SpsFields {
    uint32_t profile = 66;
    bool chromaInfo = false;  // write the high-profile chroma fields even for other profiles
    uint64_t chroma = 1;
    bool separatePlanes = false;
    std::vector<std::vector<int>> lists;  // per list index: deltas (empty: not present)
    bool scaling = false;
    uint64_t pocType = 2;
    std::vector<int> pocOffsets;
    int64_t pocCount = -1;  // written count when not the number of offsets
    // Sizes count 16-pixel macroblocks less one: (79 + 1) * 16 = 1280 and (44 + 1) * 16 = 720.
    uint64_t widthMbsMinus1 = 79;
    uint64_t heightMapUnitsMinus1 = 44;
    bool frameMbsOnly = true;
    bool crop = false;
    // Written in crop units, not pixels. For 4:2:0 frames a unit is two pixels, so cropB = 4
    // removes 8 lines.
    uint64_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
    // Without this, the SAR, timing and HRD fields below are not written.
    bool vui = false;
    bool extendedSar = false;
    bool timing = false;
    uint32_t numUnitsInTick = 0, timeScale = 0;
    bool fixed = false;
    bool hrd = false;
    uint64_t cpbCntMinus1 = 0;
};

inline Bytes BuildSps(const SpsFields& f) {
    BitWriter w;
    w.Bits(f.profile, 8);
    w.Bits(0, 8);   // constraint flags
    w.Bits(31, 8);  // level_idc
    w.Ue(0);        // seq_parameter_set_id
    // A parser expects the chroma fields for just these profiles; chromaInfo forces them in for
    // others too.
    bool high = f.chromaInfo || f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 244 ||
                f.profile == 44 || f.profile == 83 || f.profile == 86 || f.profile == 118 || f.profile == 128 ||
                f.profile == 138 || f.profile == 139 || f.profile == 134 || f.profile == 135 || f.profile == 144;
    if (high) {
        w.Ue(f.chroma);
        if (f.chroma == 3) w.Bit(f.separatePlanes);
        w.Ue(0);
        w.Ue(0);
        w.Bit(0);
        w.Bit(f.scaling);
        if (f.scaling) {
            // 4:4:4 has four more 8x8 lists than the other chroma formats.
            size_t n = f.chroma == 3 ? 12 : 8;
            for (size_t i = 0; i < n; ++i) {
                // A list that is empty or beyond the end of the vector gets a 0 flag and no
                // deltas.
                bool present = i < f.lists.size() && !f.lists[i].empty();
                w.Bit(present);
                if (present)
                    for (int d : f.lists[i]) w.Se(d);
            }
        }
    }
    w.Ue(0);  // log2_max_frame_num_minus4
    w.Ue(f.pocType);
    if (f.pocType == 0) {
        w.Ue(2);
    } else if (f.pocType == 1) {
        w.Bit(0);
        w.Se(-1);
        w.Se(2);
        // pocCount can make the written count disagree with the offsets that follow, for testing a
        // parser's limits.
        w.Ue(f.pocCount >= 0 ? uint64_t(f.pocCount) : f.pocOffsets.size());
        for (int o : f.pocOffsets) w.Se(o);
    }
    w.Ue(1);  // max_num_ref_frames
    w.Bit(0);
    w.Ue(f.widthMbsMinus1);
    w.Ue(f.heightMapUnitsMinus1);
    w.Bit(f.frameMbsOnly);
    if (!f.frameMbsOnly) w.Bit(0);
    w.Bit(1);  // direct_8x8_inference_flag
    w.Bit(f.crop);
    if (f.crop) {
        w.Ue(f.cropL);
        w.Ue(f.cropR);
        w.Ue(f.cropT);
        w.Ue(f.cropB);
    }
    w.Bit(f.vui);
    if (f.vui) {
        w.Bit(f.extendedSar);
        if (f.extendedSar) {
            w.Bits(255, 8);
            w.Bits(4, 16);
            w.Bits(3, 16);
        }
        w.Bit(1);  // overscan_info_present_flag
        w.Bit(0);
        w.Bit(1);  // video_signal_type_present_flag
        w.Bits(5, 3);
        w.Bit(0);
        w.Bit(1);
        w.Bits(0x010101, 24);
        w.Bit(1);  // chroma_loc_info_present_flag
        w.Ue(1);
        w.Ue(1);
        w.Bit(f.timing);
        if (f.timing) {
            w.Bits(f.numUnitsInTick, 32);
            w.Bits(f.timeScale, 32);
            w.Bit(f.fixed);
        }
        w.Bit(f.hrd);
        if (f.hrd) {
            w.Ue(f.cpbCntMinus1);
            w.Bits(0x44, 8);
            // The count itself is written unchanged, but above 40 no entries follow. This bounds
            // the loop for huge values and keeps the + 1 from wrapping.
            uint64_t n = f.cpbCntMinus1 > 40 ? 0 : f.cpbCntMinus1 + 1;
            for (uint64_t i = 0; i < n; ++i) {
                w.Ue(1000);
                w.Ue(2000);
                w.Bit(0);
            }
            w.Bits(0xFFFFF, 20);
        }
        w.Bit(0);  // vcl_hrd_parameters_present_flag
        w.Bit(0);  // pic_struct_present_flag
        w.Bit(0);  // bitstream_restriction_flag
    }
    w.Trailing();
    return Nal(0x67, w.Raw());
}

inline std::string FixturePath(const std::string& name) {
    return std::string(KORIDU_SOURCE_DIR) + "/tests/rtsp/fixtures/" + name;
}

// A file that cannot be opened gives an empty result.
inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return bool(out);
}

// Splits an Annex B stream (three- or four-byte start codes) into NAL units without start codes.
inline std::vector<Bytes> SplitNalUnits(const Bytes& s) {
    std::vector<Bytes> units;
    // npos means no start code has been seen yet; bytes before the first one are discarded.
    size_t i = 0, start = std::string::npos;
    auto finish = [&](size_t end) {
        if (start == std::string::npos) return;
        while (end > start && s[end - 1] == 0) --end;  // trailing_zero_8bits / 4-byte start codes
        // Two start codes in a row leave nothing between them, and no empty unit is added.
        if (end > start) units.emplace_back(s.begin() + start, s.begin() + end);
    };
    // Adding to i rather than subtracting from the size keeps inputs under three bytes from
    // wrapping. In 00 00 00 01 67 42 00 00 00 01 68 the matches are at 1 and 7; finish(7) drops
    // the zero at 6 and stores 67 42.
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            finish(i);
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    // The last unit has no start code behind it, so the end of the data closes it.
    finish(s.size());
    return units;
}

inline std::string RunCommand(const std::string& cmd) { return testsupport::CommandOutput(cmd); }

// The name goes into the shell command unquoted, so it must be a plain word.
inline bool HaveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// key_frame,width,height,pict_type per decoded frame (side data such as SEI left out).
inline std::string Probe(const std::string& file) {
    // The quotes let the path contain spaces, but it must not contain a single quote itself.
    std::string out = RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                 "frame=key_frame,pict_type,width,height -of csv=p=0 '" + file + "'");
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) lines += line + "\n";
    }
    return lines;
}
// Keeps just the last comma-separated field, the hash, so streams with equal pictures but
// different timestamps compare equal. Header lines start with # and are dropped.
inline std::string FrameHashes(const std::string& file) {
    std::string out = RunCommand("ffmpeg -v error -i '" + file + "' -f framemd5 - 2>/dev/null");
    std::string hashes;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') hashes += line.substr(line.rfind(',') + 1) + "\n";
    return hashes;
}
inline size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace h264test
