#pragma once
// The session's side of an H.264 or H.265 payload handler, for tests: each unit is received into
// the video buffer, then handed to the handler; frames go on only once keyFrameSeen is set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/Convert.h"
#include "rtsp/MediaBuffer.h"
#include "tests/rtsp/h264_test_util.h"

namespace nalsession {

using Bytes = std::vector<uint8_t>;

struct Out {
    Bytes bytes;
    uint8_t type;
    uint64_t time;
};

template <typename Handler>
struct Session {
    MediaBuffer video{"   Video Buffer", 262144, 4194304, 1.05};
    MediaBuffer user{"Userdata Buffer", 256, 65536, 256};
    Handler h{&video};
    std::vector<Out> out;        // everything handed out
    std::vector<Out> forwarded;  // what the session passes on

    Session() {
        h.userDataBuffer = &user;
        video.Grow(h.OutputBufferSize(0, 0));
    }
    uint32_t Feed(const Bytes& unit, uint64_t time) {
        if (video.Capacity() < unit.size()) video.Grow(static_cast<uint32_t>(unit.size()));
        std::memcpy(video.Data(), unit.data(), std::min<size_t>(unit.size(), video.Capacity()));
        return Took(h.HandleFrame(static_cast<uint32_t>(unit.size()), time));
    }
    // The receiver cut the unit to its first `size` bytes.
    uint32_t FeedCut(const Bytes& unit, uint32_t size, uint64_t time) {
        std::memcpy(video.Data(), unit.data(), std::min<size_t>(size, video.Capacity()));
        return Took(h.DropPicture(size, time));
    }

private:
    uint32_t Took(uint32_t n) {
        if (n) {
            Out o{Bytes(video.Data(), video.Data() + n), h.FrameType(), h.Timestamp()};
            out.push_back(o);
            if (h.keyFrameSeen && h.GetStreamCode() != 0) forwarded.push_back(o);
        }
        return n;
    }
};

// A description's sprop value: the units in base64, separated by commas.
inline std::string Sprop(std::initializer_list<Bytes> units) {
    std::string text;
    for (const Bytes& u : units) {
        if (!text.empty()) text += ",";
        text += Base64Encode(u.data(), u.size());
    }
    return text;
}

// The first slice of a picture of a kind ('I', 'P' or 'B'), made unique by its tag.
using PictureMaker = std::function<Bytes(char kind, uint8_t tag)>;

// Decoding order I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 (presentation times in the names): before the
// first B picture frames leave one picture late, from then on two, with the times of the held
// frame and the next exchanged so that the handed-out times rise.
template <typename S>
void ExpectBPicturesHeldBack(S& s, const PictureMaker& make) {
    struct Pic {
        char kind;
        uint64_t time;
        int outPicture;  // whose slices the frame handed out now carries (-1: none)
        uint8_t type;
        uint64_t outTime;
    } pics[] = {
        {'I', 0, -1, 0, 0}, {'P', 3, 0, 1, 0}, {'B', 1, 1, 2, 3}, {'B', 2, -1, 0, 0}, {'P', 6, 2, 3, 1},
        {'B', 4, 3, 3, 2},  {'B', 5, 4, 2, 4}, {'P', 9, 5, 3, 5}, {'B', 7, 6, 3, 6},  {'B', 8, 7, 2, 7},
    };
    std::vector<Bytes> units;
    for (const Pic& p : pics) {
        units.push_back(make(p.kind, static_cast<uint8_t>(0x20 + units.size())));
        const size_t index = units.size() - 1;
        const size_t before = s.out.size();
        const uint32_t n = s.Feed(units.back(), p.time * 1000);
        EXPECT_EQ(n != 0, p.outPicture >= 0) << "picture " << index;
        if (p.outPicture < 0 || s.out.size() == before) continue;
        const Out& o = s.out.back();
        EXPECT_EQ(o.type, p.type) << "picture " << index;
        EXPECT_EQ(o.time, p.outTime * 1000) << "picture " << index;
        EXPECT_EQ(h264test::SplitNalUnits(o.bytes).back(), units[p.outPicture]) << "picture " << index;
    }
    EXPECT_TRUE(s.h.BFramesSeen());
    // From the first B frame on the handed-out times rise.
    for (size_t i = 3; i < s.out.size(); ++i) EXPECT_GT(s.out[i].time, s.out[i - 1].time);
}

// A session joined in the middle of a group of pictures: frames before the key frame leave the
// handler but are not passed on. Returns the units of the first frame passed on.
template <typename S>
std::vector<Bytes> ExpectKeyFrameForwardedFirst(S& s, bool withB, const PictureMaker& make) {
    uint64_t t = 0;
    s.Feed(make('P', 1), t += 40);
    if (withB) s.Feed(make('B', 2), t += 40);
    s.Feed(make('P', 3), t += 40);
    if (withB) s.Feed(make('B', 4), t += 40);
    s.Feed(make('I', 5), t += 40);
    for (int i = 0; i < 4; ++i) {
        s.Feed(make('P', static_cast<uint8_t>(6 + i)), t += 40);
        if (withB) s.Feed(make('B', static_cast<uint8_t>(16 + i)), t += 40);
    }
    EXPECT_FALSE(s.out.empty());
    if (s.out.empty() || s.forwarded.empty()) {
        ADD_FAILURE() << "nothing passed on";
        return {};
    }
    EXPECT_NE(s.out.front().type, 1);
    EXPECT_EQ(s.forwarded.front().type, 1) << (withB ? "with B" : "without B");
    for (size_t i = 1; i < s.forwarded.size(); ++i) EXPECT_NE(s.forwarded[i].type, 1);
    return h264test::SplitNalUnits(s.forwarded.front().bytes);
}

}  // namespace nalsession
