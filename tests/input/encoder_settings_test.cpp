// The camera settings requests of an input: the bandwidth a quality stands for, the two encoder
// request forms, the JPEG forms, the picture requests, the stream format fitted to the camera's
// stream groups, and how an input sends them (first form after a connection reset, restarts).
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "device/CaptureModes.h"
#include "device/Device.h"
#include "device/RequestTable.h"
#include "input/EncoderSettings.h"
#include "input/Input.h"
#include "tests/input/LiveInputSupport.h"

using namespace livetest;

namespace {

// A queued request as the device sends it: "GET path?query" or "POST path body".
std::string Shown(const CameraRequest& r) {
    // Method 2 is shown as POST with its body after a space; other methods are shown as GET and
    // their body is left out. An expected text thus covers method, path and parameters at once.
    return std::string(r.method == 2 ? "POST " : "GET ") + BuildRequestUrl(r) + (r.method == 2 ? " " + r.body : "");
}

// Shows the requests in queue order without taking them out, so the order of sending can be
// compared as well.
std::vector<std::string> Shown(const CameraRequestQueue& queue) {
    std::vector<std::string> out;
    for (const CameraRequest& r : queue) out.push_back(Shown(r));
    return out;
}

// A bandwidth list maps each bandwidth to its position, counted from 1. Numbering follows the
// argument order, so the values must be given in ascending order for positions and bandwidths to
// rise together.
BandwidthList Positions(std::initializer_list<int> values) {
    BandwidthList list;
    int position = 0;
    for (int v : values) list[v] = ++position;
    return list;
}

// Positions run from 1 for 256 to 6 for 8192. With the usual range of 512 to 4096, positions 2 to
// 5 are in play, and quality 5 selects 1024. That is where most of the expected bandwidths below
// come from.
const BandwidthList kList = Positions({256, 512, 1024, 2048, 4096, 8192});

// The range ends become list positions, and the quality picks a point between them: lo + (hi - lo)
// * (quality - 1) / 9 in whole numbers. Quality 9 over positions 2 to 5 gives 2 + 3 * 8 / 9 = 4,
// which is 2048, so the top entry needs quality 10.
TEST(EncoderSettings, BandwidthOfAQuality) {
    struct Case {
        BandwidthList list;
        int low, high, quality;
        bool found;
        int bandwidth;
    } cases[] = {
        {kList, 512, 4096, 1, true, 512},     // position lo
        {kList, 512, 4096, 5, true, 1024},    // 2 + (5 - 2) * 4 / 9 = 3
        {kList, 512, 4096, 9, true, 2048},
        {kList, 512, 4096, 10, true, 4096},   // position hi
        {kList, 600, 4096, 1, true, 1024},    // the first entry not below the low end
        {kList, 512, 9000, 10, true, 8192},   // none reaches the high end: the last entry
        {kList, 9000, 9000, 1, true, 8192},   // none reaches the low end: the entry count
        {kList, 4096, 512, 10, true, 512},    // ends the wrong way round still stay in the list
        {kList, 512, 4096, 0, true, 512},     // qualities outside 1..10 count as their nearest end
        {kList, 512, 4096, INT_MAX, true, 4096},
        {kList, INT_MIN, INT_MAX, 10, true, 8192},
        {BandwidthList(), 512, 4096, 5, false, 0},
        {BandwidthList{{512, 7}, {1024, 9}}, 512, 4096, 5, false, 0},  // positions that are not 1..n
        {BandwidthList{{512, 0}}, 0, 0, 1, false, 0},
    };
    for (const Case& c : cases) {
        // The output is compared just for the found cases; for the others the return value alone
        // counts.
        int bandwidth = 0;
        EXPECT_EQ(c.found, ChooseBandwidth(c.list, c.low, c.high, c.quality, bandwidth))
            << c.low << "-" << c.high << " q" << c.quality;
        if (c.found) {
            EXPECT_EQ(c.bandwidth, bandwidth) << c.low << "-" << c.high << " q" << c.quality;
        }
    }
}

// The default range goes with kList: quality 1 gives 512, 5 gives 1024 and 10 gives 4096. Changing
// these defaults changes the bandwidth in many of the expected requests.
EncoderFormat Format(int width, int height, int rate, int low = 512, int high = 4096) {
    EncoderFormat f;
    f.width = width;
    f.height = height;
    f.frameRate = rate;
    f.bandwidthLow = low;
    f.bandwidthHigh = high;
    return f;
}

// The plain encoder form: framePriority 0..4 and beyond, codecs, camera streams, channels and the
// encoder model's fixed sizes.
TEST(EncoderSettings, PlainEncoderForm) {
    // Priorities 0 and 2 send the bandwidth alone, 1, 3 and 4 add the frame rate when multi is
    // set, and 5 sends neither. The camera stream picks the path suffix, counted from 1, so stream
    // 3 becomes _4; likewise input 1 becomes channel 2.
    struct Case {
        int input, cameraStream, codec, priority;
        bool multi, gxe;
        int width;
        BandwidthList list;
        const char* expected;
    } cases[] = {
        {0, 0, 5, 1, false, false, 1920, Positions({4096}),
         "GET cgi-bin/set_h264?nr_h264_resolution=1920&encode_type=1&nr_h264_bandwidth=4096"},
        {0, 0, 5, 0, true, false, 640, kList, "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&nr_h264_bandwidth=1024"},
        {0, 0, 5, 2, true, false, 640, kList, "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&nr_h264_bandwidth=1024"},
        {0, 0, 5, 1, true, false, 640, kList,
         "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&nr_h264_bandwidth=1024&nr_framerate=15"},
        {0, 0, 5, 3, true, false, 640, kList,
         "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&nr_h264_bandwidth=1024&nr_framerate=15"},
        {0, 0, 5, 4, true, false, 640, kList,
         "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&&h264_bandwidth=1024&nr_framerate=15"},
        {0, 0, 5, 4, false, false, 640, kList, "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&&h264_bandwidth=1024"},
        {0, 0, 5, 5, true, false, 640, kList, "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&"},
        {0, 1, 6, 1, false, false, 320, kList, "GET cgi-bin/set_h264_2?nr_h264_resolution=320&encode_type=2&nr_h264_bandwidth=1024"},
        {0, 3, 4, 1, false, false, 320, kList, "GET cgi-bin/set_mpeg_4?nr_mpeg_resolution=320&nr_mpeg_bandwidth=1024"},
        {1, 0, 5, 1, false, false, 640, kList,
         "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&nr_h264_bandwidth=1024&ch_h264=2"},
        {1, 0, 4, 1, false, false, 640, kList, "GET cgi-bin/set_mpeg?nr_mpeg_resolution=640&nr_mpeg_bandwidth=1024&ch_mpeg=2"},
        // The encoder model: no channel part, and a resolution only for its two fixed sizes.
        {1, 0, 5, 1, false, true, 640, kList, "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&nr_h264_bandwidth=1024"},
        {0, 0, 5, 1, false, true, 320, kList, "GET cgi-bin/set_h264?nr_h264_resolution=320&encode_type=1&nr_h264_bandwidth=1024"},
        {0, 0, 5, 1, false, true, 1280, kList, "GET cgi-bin/set_h264?encode_type=1&nr_h264_bandwidth=1024"},
        {0, 0, 4, 1, false, true, 1280, kList, "GET cgi-bin/set_mpeg?nr_mpeg_bandwidth=1024"},
        // No bandwidth from the list: the term and the separators it would leave go.
        {0, 0, 5, 1, true, false, 640, BandwidthList(), "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&nr_framerate=15"},
        {1, 0, 5, 0, false, false, 640, BandwidthList(), "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&ch_h264=2"},
        {0, 0, 5, 4, true, false, 640, BandwidthList(), "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&nr_framerate=15"},
    };
    for (const Case& c : cases) {
        CameraRequestQueue queue;
        // The 2 is the input's stream index and is separate from the camera stream. It travels in
        // the queued request, as checked below, while the camera stream shapes the path.
        const EncoderRequest sent = BuildEncoderSettingsRequest(queue, c.input, 2, c.cameraStream, Format(c.width, 360, 15),
                                                                5, c.priority, c.list, c.codec, c.multi, c.gxe);
        // ASSERT rather than EXPECT, because front() on an empty queue is undefined and the test
        // must stop first.
        ASSERT_EQ(1u, queue.size()) << c.expected;
        EXPECT_EQ(c.expected, Shown(queue.front()));
        EXPECT_EQ(39, queue.front().requestId);
        EXPECT_EQ(c.input, queue.front().inputNumber);
        EXPECT_EQ(2, queue.front().streamIndex);
        // A missing bandwidth list doesn't hold the request back. It goes out without the
        // bandwidth term, and the return value tells the caller, who can then log it.
        EXPECT_EQ(c.list.empty() ? EncoderRequest::kSentWithoutBandwidth : EncoderRequest::kSent, sent) << c.expected;
    }
    CameraRequestQueue queue;
    // A format with zero width and height yields no request in either form. Nothing may be left in
    // the queue, as the camera would otherwise be asked for an empty resolution.
    EXPECT_EQ(EncoderRequest::kNotSent,
              BuildEncoderSettingsRequest(queue, 0, 0, 0, Format(0, 0, 15), 5, 1, kList, 5, false, false));
    EXPECT_EQ(EncoderRequest::kNotSent,
              BuildUniMultiEncoderRequest(queue, 0, 0, 0, Format(0, 0, 15), 5, 1, 0, kList, 5, false, false));
    EXPECT_TRUE(queue.empty());
}

// This form names the priority in the request and uses it to order the rest. For 0 to 2 the Ivop
// term comes before any frame rate, for 3 and 4 after it. Priority 7 ends the request right after
// f_priority.
TEST(EncoderSettings, UniMultiEncoderForm) {
    const std::string head = "GET cgi-bin/set_h264?h264_unimulti=uni&encode_type=1&nr_h264_resolution=640&f_priority=";
    struct Case {
        int priority, ivop;
        bool multi;
        // The expected text is compared whole, so the order of the terms is part of the contract.
        // An ivop of 0 sends h264_Ivop=1, and an ivop of 1 leaves the term out.
        std::string expected;
    } cases[] = {
        {0, 0, true, head + "0&h264_bandwidth=1024&h264_Ivop=1"},
        {2, 0, true, head + "2&h264_bandwidth=1024&h264_Ivop=1"},
        {1, 0, true, head + "1&h264_bandwidth=1024&h264_Ivop=1&nr_framerate=15"},
        {1, 0, false, head + "1&h264_bandwidth=1024&h264_Ivop=1"},
        {3, 0, true, head + "3&h264_bandwidth=1024&nr_framerate=15&h264_Ivop=1"},
        {4, 0, true, head + "4&h264_bandwidth=1024&nr_framerate=15&h264_Ivop=1"},
        {4, 1, true, head + "4&h264_bandwidth=1024&nr_framerate=15"},
        {4, 1, false, head + "4&h264_bandwidth=1024"},
        {7, 0, true, head + "7"},
    };
    for (const Case& c : cases) {
        CameraRequestQueue queue;
        BuildUniMultiEncoderRequest(queue, 0, 0, 0, Format(640, 360, 15), 5, c.priority, c.ivop, kList, 5, c.multi, false);
        ASSERT_EQ(1u, queue.size());
        EXPECT_EQ(c.expected, Shown(queue.front()));
        EXPECT_EQ(39, queue.front().requestId);
    }
    // These cases hold priority and ivop fixed and vary the rest: the second camera stream, the
    // MPEG names, the encoder model without its channel part, and an empty list, which removes the
    // bandwidth term and its separator.
    struct Other {
        int input, cameraStream, codec;
        bool gxe;
        BandwidthList list;
        const char* expected;
    } others[] = {
        {1, 1, 6, false, kList,
         "GET cgi-bin/set_h264_2?h264_unimulti=uni&encode_type=2&nr_h264_resolution=640&f_priority=1&h264_bandwidth=1024"
         "&h264_Ivop=1&ch_h264=2"},
        {1, 0, 4, false, kList,
         "GET cgi-bin/set_mpeg?mpeg_unimulti=uni&nr_mpeg_resolution=640&f_priority=1&mpeg_bandwidth=1024&mpeg_Ivop=1&ch_mpeg=2"},
        {1, 0, 5, true, kList,
         "GET cgi-bin/set_h264?h264_unimulti=uni&encode_type=1&nr_h264_resolution=640&f_priority=1&h264_bandwidth=1024"
         "&h264_Ivop=1"},
        {0, 0, 5, false, BandwidthList(),
         "GET cgi-bin/set_h264?h264_unimulti=uni&encode_type=1&nr_h264_resolution=640&f_priority=1&h264_Ivop=1"},
    };
    for (const Other& c : others) {
        CameraRequestQueue queue;
        BuildUniMultiEncoderRequest(queue, c.input, 0, c.cameraStream, Format(640, 360, 15), 5, 1, 0, c.list, c.codec,
                                    false, c.gxe);
        ASSERT_EQ(1u, queue.size());
        EXPECT_EQ(c.expected, Shown(queue.front()));
    }
}

// The camera's JPEG quality runs the other way from the input's, as 10 - quality: 10 is sent as 0
// and 1 as 9. Quality 0 is first raised to 1 and so also gives 9.
TEST(EncoderSettings, JpegForms) {
    struct Case {
        bool gxe, liveSize;
        // Both flag values 0 and 1 leave the resolution out, while kJpegSettingsAll includes it.
        // The interval and the quality are sent in all three cases.
        int input, quality, flags;
        const char* expected;
        int id;
    } cases[] = {
        {false, false, 0, 5, kJpegSettingsAll, "GET cgi-bin/set_jpeg?jpeg_interval=15&jpeg_resolution=640&jpeg_quality=5", 38},
        {false, false, 0, 10, kJpegSettingsAll, "GET cgi-bin/set_jpeg?jpeg_interval=15&jpeg_resolution=640&jpeg_quality=0", 38},
        {false, false, 0, 1, kJpegSettingsAll, "GET cgi-bin/set_jpeg?jpeg_interval=15&jpeg_resolution=640&jpeg_quality=9", 38},
        {false, false, 0, 5, 1, "GET cgi-bin/set_jpeg?jpeg_interval=15&jpeg_quality=5", 38},
        {false, false, 1, 5, kJpegSettingsAll,
         "GET cgi-bin/set_jpeg?jpeg_interval=15&jpeg_resolution=640&jpeg_quality=5&ch_jpeg=2", 38},
        {false, true, 1, 3, kJpegSettingsAll,
         "GET cgi-bin/setdata?LIVESIZE=640&LIVEQUAL1280=7&LIVEQUAL640=7&LIVEQUAL320=7", 6},
        {true, true, 0, 5, kJpegSettingsAll, "GET cgi-bin/set_jpeg?jpeg_interval=15&jpeg_resolution=640&jpeg_quality=5", 38},
        {true, false, 2, 5, kJpegSettingsAll,
         "GET cgi-bin/set_jpeg?jpeg_interval_ch3=15&jpeg_resolution_ch3=640&jpeg_quality_ch3=5", 38},
        {true, false, 2, 5, 0, "GET cgi-bin/set_jpeg?jpeg_interval_ch3=15&jpeg_quality_ch3=5", 38},
        {false, false, 0, 0, kJpegSettingsAll, "GET cgi-bin/set_jpeg?jpeg_interval=15&jpeg_resolution=640&jpeg_quality=9", 38},
    };
    // The live-size form has its own request id, 6, and repeats one quality for three sizes, with
    // no interval or channel. If gxe is set as well, gxe wins. There, input 2 puts _ch3 on each
    // parameter name in place of a separate channel term.
    for (const Case& c : cases) {
        CameraRequestQueue queue;
        BuildJpegSettingsRequest(queue, c.gxe, c.liveSize, c.input, 3, Format(640, 360, 15), c.quality, c.flags);
        ASSERT_EQ(1u, queue.size());
        EXPECT_EQ(c.expected, Shown(queue.front()));
        EXPECT_EQ(c.id, queue.front().requestId);
        EXPECT_EQ(3, queue.front().streamIndex);
    }
}

// The kind selects the parameter and its scale. Brightness kind 2 runs from -8 to 8, and kinds 0
// and 1 send a pedestal topping out at different values. A kind outside the known ones still sends
// a request, with the value -1.
TEST(EncoderSettings, PictureRequests) {
    struct Case {
        // A function pointer lets brightness and sharpness share one table and one loop, as both
        // builders take a value and a kind.
        void (*build)(CameraRequestQueue&, int, int);
        int value, kind;
        const char* expected;
    } cases[] = {
        {BuildBrightnessRequest, 100, 2, "POST cgi-bin/image_adjust brightness=8"},
        {BuildBrightnessRequest, 1, 2, "POST cgi-bin/image_adjust brightness=-8"},
        {BuildBrightnessRequest, 50, 0, "POST cgi-bin/image_adjust pedestal=15"},
        {BuildBrightnessRequest, 100, 1, "POST cgi-bin/image_adjust pedestal=255"},
        {BuildBrightnessRequest, 50, 7, "POST cgi-bin/image_adjust pedestal=-1"},
        {BuildBrightnessRequest, INT_MAX, 1, "POST cgi-bin/image_adjust pedestal=255"},  // clamped to 100 first
        {BuildBrightnessRequest, -40, 0, "POST cgi-bin/image_adjust pedestal=0"},
        {BuildSharpnessRequest, 100, 0, "POST cgi-bin/image_adjust sharpness=31"},
        {BuildSharpnessRequest, 50, 1, "POST cgi-bin/image_adjust sharpness=31"},
        {BuildSharpnessRequest, 100, 2, "POST cgi-bin/image_adjust sharpness=4"},
        {BuildSharpnessRequest, 10, 2, "POST cgi-bin/image_adjust sharpness=-4"},
        {BuildSharpnessRequest, 50, -1, "POST cgi-bin/image_adjust sharpness=-1"},
        {BuildSharpnessRequest, INT_MIN, 1, "POST cgi-bin/image_adjust sharpness=0"},
    };
    // Values are limited to 1..100 before scaling. INT_MAX and INT_MIN thus give the same results
    // as 100 and 1, and the scaling arithmetic has no extreme numbers to overflow on.
    for (const Case& c : cases) {
        CameraRequestQueue queue;
        c.build(queue, c.value, c.kind);
        ASSERT_EQ(1u, queue.size());
        EXPECT_EQ(c.expected, Shown(queue.front()));
        EXPECT_EQ(27, queue.front().requestId);
    }
    // Hue moves two gains in opposite directions, and in these cases they add up to 255: 127 +
    // 128, 143 + 112 and 111 + 144. Saturation fits value * 255 / 100 cut to a whole number, so 50
    // gives 127 and 1 gives 2.
    struct One {
        void (*build)(CameraRequestQueue&, int);
        int value;
        const char* expected;
    } ones[] = {
        {BuildHueRequest, 50, "POST cgi-bin/image_adjust bvol=127&rvol=128"},
        {BuildHueRequest, 100, "POST cgi-bin/image_adjust bvol=143&rvol=112"},
        {BuildHueRequest, 1, "POST cgi-bin/image_adjust bvol=111&rvol=144"},
        {BuildHueRequest, INT_MAX, "POST cgi-bin/image_adjust bvol=143&rvol=112"},
        {BuildSaturationRequest, 100, "POST cgi-bin/image_adjust chroma=255"},
        {BuildSaturationRequest, 50, "POST cgi-bin/image_adjust chroma=127"},
        {BuildSaturationRequest, 0, "POST cgi-bin/image_adjust chroma=2"},  // taken as 1
    };
    for (const One& c : ones) {
        CameraRequestQueue queue;
        c.build(queue, c.value);
        ASSERT_EQ(1u, queue.size());
        EXPECT_EQ(c.expected, Shown(queue.front()));
    }
    CameraRequestQueue queue;
    // Both requests go into one queue, which also shows that the builder appends and does not
    // replace a request already waiting.
    BuildWdrRequest(queue, true);
    BuildWdrRequest(queue, false);
    EXPECT_EQ((std::vector<std::string>{"GET cgi-bin/image_adjust?sd=1", "GET cgi-bin/image_adjust?sd=0"}), Shown(queue));
}

// The kind decides the path and the sense of the flag. Kinds 2 to 4 use set_basic, the others here
// set_camfunc. Kind 3 is inverted: turning the picture upside down sends 0 and turning it back
// sends 1.
TEST(EncoderSettings, UpsideDownByKind) {
    struct Case {
        int kind;
        bool on;
        const char* expected;
    } cases[] = {
        {0, true, "GET cgi-bin/set_camfunc?upsidedown=1"}, {1, false, "GET cgi-bin/set_camfunc?upsidedown=0"},
        {2, true, "GET cgi-bin/set_basic?upsidedown=1"},   {3, true, "GET cgi-bin/set_basic?upsidedown=0"},
        {3, false, "GET cgi-bin/set_basic?upsidedown=1"},  {4, false, "GET cgi-bin/set_basic?upsidedown=0"},
        {5, true, "GET cgi-bin/set_camfunc?upsidedown=1"},
    };
    for (const Case& c : cases) {
        CameraRequestQueue queue;
        BuildUpsideDownRequest(c.kind, queue, c.on);
        ASSERT_EQ(1u, queue.size());
        EXPECT_EQ(c.expected, Shown(queue.front())) << c.kind << " " << c.on;
    }
}

// Builds what a camera offers for one stream. The sizes and rates go into sets, so their order in
// the call does not matter, and kList with the range 512 to 4096 keeps the bandwidth results the
// same as in the tests above.
StreamGroup Group(std::initializer_list<std::pair<int, int>> sizes, std::initializer_list<int> rates, int priority = 1,
                  int smart = 0) {
    StreamGroup g;
    for (const auto& s : sizes) g.resolutions.insert(StreamDescriptor(s.first, s.second, "", 1, true, 512, 4096));
    for (int r : rates) g.frameRates.insert(r);
    g.priority = priority;
    g.smartCoding = smart;
    g.bandwidths = kList;
    return g;
}

// Groups are looked up by codec, camera stream and image mode. A size or rate on offer is kept,
// and one that isn't gives way to the largest or highest. Priority, ivop and the multi flag come
// from the group.
TEST(EncoderSettings, StreamFormatFittedToTheGroup) {
    StreamProfile profile;
    profile.imageMode = "2m";
    profile.streamMap[StreamKey(5, 0, "2m")] = Group({{1920, 1080}, {1280, 720}, {640, 360}}, {1, 15, 30}, 3, 1);
    profile.streamMap[StreamKey(5, 1, "2m")] = Group({}, {});
    profile.streamMap[StreamKey(0, 0, "2m")] = Group({{640, 480}}, {5});
    struct Case {
        int codec, cameraStream, width, rate;
        bool useLargest, found;
        int outWidth, outHeight, outRate, priority, ivop;
        // The multi flag is true for the group with three frame rates and false for those with one
        // or none. It decides whether a request may carry a frame rate at all.
        bool multi;
    } cases[] = {
        {5, 0, 1280, 15, false, true, 1280, 720, 15, 3, 1, true},
        {5, 0, 1280, 15, true, true, 1920, 1080, 15, 3, 1, true},   // adopted format: the largest size
        {5, 0, 1000, 25, false, true, 1920, 1080, 30, 3, 1, true},  // not offered: the largest
        {5, 0, -1, -1, false, true, 1920, 1080, 30, 3, 1, true},
        {5, 1, 640, 15, false, true, 0, 0, 1, 1, 0, false},         // an empty group
        {0, 0, 640, 5, false, true, 640, 480, 5, 1, 0, false},
        {6, 0, 640, 15, false, false, 640, -7, 15, -7, -7, true},   // no group: nothing changes
        {5, 2, 640, 15, false, false, 640, -7, 15, -7, -7, true},
    };
    for (const Case& c : cases) {
        // The outputs start at -7, a value no group supplies, so an untouched output can be told
        // from a written one. multi starts true for the same reason, since the single-rate and
        // empty groups must turn it off.
        int w = c.width, h = -7, rate = c.rate, priority = -7, ivop = -7;
        bool multi = true;
        EXPECT_EQ(c.found, CInput::ResolveStreamFormat(profile, c.codec, c.cameraStream, w, h, rate, priority, ivop,
                                                       multi, c.useLargest));
        EXPECT_EQ(c.outWidth, w) << c.codec << "/" << c.cameraStream << " " << c.width;
        EXPECT_EQ(c.outHeight, h) << c.codec << "/" << c.cameraStream << " " << c.width;
        EXPECT_EQ(c.outRate, rate) << c.codec << "/" << c.cameraStream << " " << c.width;
        EXPECT_EQ(c.priority, priority);
        EXPECT_EQ(c.ivop, ivop);
        EXPECT_EQ(c.multi, multi);
    }

    // A combined fisheye layout takes its JPEG stream from its first view; the encoder streams keep
    // the layout's own name.
    const auto& layouts = FisheyeLayoutTable();
    // The table maps a layout name to its first view. begin() is dereferenced next, so an empty
    // table has to stop the test here.
    ASSERT_FALSE(layouts.empty());
    StreamProfile fisheye;
    fisheye.imageMode = layouts.begin()->first;
    // The group is stored under the first view's name and not under the layout's. The JPEG lookup
    // therefore succeeds just by way of the table, and the H.264 lookup, which uses the layout's
    // own name, finds nothing.
    fisheye.streamMap[StreamKey(0, 0, layouts.begin()->second)] = Group({{1280, 1280}}, {5});
    int w = 0, h = 0, rate = 0, priority = 0, ivop = 0;
    bool multi = false;
    EXPECT_TRUE(CInput::ResolveStreamFormat(fisheye, 0, 0, w, h, rate, priority, ivop, multi, false));
    EXPECT_EQ(1280, w);
    EXPECT_FALSE(CInput::ResolveStreamFormat(fisheye, 5, 0, w, h, rate, priority, ivop, multi, false));
}

// A device as identification leaves it: the camera's stream groups, input 0 on the first H.264
// stream.
class InputSettings : public ::testing::Test {
protected:
    // Camera stream 0 offers two sizes and three rates for both H.264 and JPEG, so size choice and
    // rate terms can be seen. The second H.264 stream has one of each.
    void SetUp() override {
        device = AddStreamingDevice(loop, 1, "cam");
        device->profile.streamMap[StreamKey(5, 0, "")] = Group({{640, 360}, {320, 240}}, {1, 5, 15});
        device->profile.streamMap[StreamKey(5, 1, "")] = Group({{320, 240}}, {10});
        device->profile.streamMap[StreamKey(0, 0, "")] = Group({{640, 360}, {320, 240}}, {1, 5, 15});
        input = device->FindInput(0, 0);
    }
    // Takes the queued requests and empties the queue, so the next comparison sees only what was
    // sent since. Without the clear, requests from earlier steps would pile up in later
    // expectations.
    std::vector<std::string> Drain() {
        std::vector<std::string> out = Shown(device->fifo);
        device->fifo.clear();
        return out;
    }

    // Members are built in this order and destroyed in reverse. The clock and the record capture
    // thus exist before the loop and outlive it. The two pointers below are set in SetUp.
    ClockScope clock;
    testsupport::RecordCapture capture;
    InputLoop loop;
    CDevice* device = nullptr;
    CInput* input = nullptr;
};

TEST_F(InputSettings, FirstRequestAfterEveryConnectionResetIsTheUniMultiForm) {
    input->width = 320;
    input->frameRate = 7;  // not offered: the camera's highest
    // An adopted format overrides the width: 320 is on offer, yet the request asks for the largest
    // size, 640. Rate 7 is replaced by 15 in the same step.
    input->formatAdopted = true;
    input->ApplyEncoderSettings(device->fifo);
    EXPECT_EQ((std::vector<std::string>{"GET cgi-bin/set_h264?h264_unimulti=uni&encode_type=1&nr_h264_resolution=640"
                                        "&f_priority=1&h264_bandwidth=1024&h264_Ivop=1&nr_framerate=15"}),
              Drain());
    // The input takes what it asked for, and the next request has the plain form.
    EXPECT_EQ(640, input->width);
    EXPECT_EQ(360, input->height);
    EXPECT_EQ(15, input->frameRate);
    // The flag is cleared once the format has been settled. If it stayed set, the width of 320
    // chosen next would again be replaced by the largest size.
    EXPECT_FALSE(input->formatAdopted);
    input->width = 320;
    // Quality 10 takes the top of the range, 4096, where the first request had 1024. The height of
    // 240 checked below comes from the group's entry for width 320.
    input->quality = 10;
    input->ApplyEncoderSettings(device->fifo);
    EXPECT_EQ((std::vector<std::string>{
                  "GET cgi-bin/set_h264?nr_h264_resolution=320&encode_type=1&nr_h264_bandwidth=4096&nr_framerate=15"}),
              Drain());
    EXPECT_EQ(240, input->height);
    // A reset makes the input forget that it has sent the first form, so the following request
    // carries h264_unimulti again although the settings haven't changed.
    device->ResetConnection();
    input->ApplyEncoderSettings(device->fifo);
    ASSERT_EQ(1u, device->fifo.size());
    EXPECT_NE(std::string::npos, device->fifo.front().query.find("h264_unimulti=uni"));
}

TEST_F(InputSettings, JpegAndMissingStreams) {
    input->codec = 0;
    // Quality 8 goes out as 10 - 8 = 2. The live-size model below repeats that same 2 for its
    // three sizes.
    input->quality = 8;
    input->ApplyEncoderSettings(device->fifo);
    EXPECT_EQ((std::vector<std::string>{"GET cgi-bin/set_jpeg?jpeg_interval=15&jpeg_resolution=640&jpeg_quality=2"}),
              Drain());
    // Any model from the table will do, as membership alone switches the request form; taking the
    // first entry keeps the test free of a particular name.
    device->settings.model = *LiveSizeJpegModels().begin();
    input->ApplyEncoderSettings(device->fifo);
    EXPECT_EQ((std::vector<std::string>{"GET cgi-bin/setdata?LIVESIZE=640&LIVEQUAL1280=2&LIVEQUAL640=2&LIVEQUAL320=2"}),
              Drain());
    // A JPEG-only camera streams JPEG whatever the input asked for.
    device->settings.model = "KR-C2210";
    device->profile.supportedCodecs = {0};
    // The input asks for H.264, but the camera's codec list holds JPEG alone. Request id 38
    // identifies the JPEG settings request without comparing its whole text.
    input->codec = 5;
    input->ApplyEncoderSettings(device->fifo);
    ASSERT_EQ(1u, device->fifo.size());
    EXPECT_EQ(38, device->fifo.front().requestId);
    Drain();

    // No camera stream, or a stream the camera's map lacks: nothing, and the input unchanged.
    device->profile.supportedCodecs = {0, 5};
    input->codec = 5;
    input->width = 1234;
    // -1 stands for no camera stream, and 3 has no group in the map. In both cases the odd width
    // 1234 must survive, and uniMultiSent must stay false so that the first real video request
    // still has the first form.
    for (int stream : {-1, 3}) {
        input->cameraStreamNumber = stream;
        input->ApplyEncoderSettings(device->fifo);
        EXPECT_TRUE(device->fifo.empty());
        EXPECT_EQ(1234, input->width);
        EXPECT_FALSE(input->uniMultiSent);
    }
}

TEST_F(InputSettings, StreamWithoutBandwidthListIsSetWithoutOneAndLoggedOnce) {
    // Clearing the list leaves sizes and rates in place, so the stream can still be set and just
    // the bandwidth is missing. Three rounds show the first form, then the plain one twice, each
    // without a bandwidth term.
    device->profile.streamMap[StreamKey(5, 0, "")].bandwidths.clear();
    for (int round = 0; round < 3; ++round) input->ApplyEncoderSettings(device->fifo);
    EXPECT_EQ((std::vector<std::string>{
                  "GET cgi-bin/set_h264?h264_unimulti=uni&encode_type=1&nr_h264_resolution=640&f_priority=1&h264_Ivop=1"
                  "&nr_framerate=15",
                  "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&nr_framerate=15",
                  "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1&nr_framerate=15"}),
              Drain());
    // Counts level 50 lines that start with this text. The condition persists through all three
    // rounds, so a count of 1 shows that the warning is not repeated with each request.
    size_t warnings = 0;
    for (const auto& line : capture.LogLines())
        if (line.level == 50 && line.text.find("(Input 1): No bandwidth") == 0) ++warnings;
    EXPECT_EQ(1u, warnings);
}

// Restarts after a configuration: who closes, what goes to the camera and in which order.
TEST_F(InputSettings, RestartSendsTheStreamsSettings) {
    // The records are indexed by stream, and encoderInputs holds the numbers of the inputs whose
    // encoder settings changed. Input 0 in record 0 is the fixture's input.
    std::vector<StreamRestartRecord> records(1);
    input->OpenStream(device->fifo, device->connection);
    ASSERT_NE(nullptr, input->rtspInput);
    records[0].encoderInputs.insert(0);
    input->ForceStreamRestart(records, device->fifo);
    // The restart closes the RTSP session before the new settings are sent, and a null rtspInput
    // shows it. One request is queued, and only its path is checked here.
    EXPECT_EQ(nullptr, input->rtspInput);
    ASSERT_EQ(1u, device->fifo.size());
    EXPECT_EQ("cgi-bin/set_h264", device->fifo.front().path);
    Drain();

    // A stream that was JPEG goes back to video: its JPEG session is stopped at the camera first.
    std::vector<std::pair<bool, size_t>> stops;
    // The hook stands in for the stream stop and notes how long the queue was when it was called.
    // A size of 0 proves that the stop was asked for before the encoder settings were queued.
    input->streamStopHook = [&](CInput& in, CameraRequestQueue& queue, bool jpeg) {
        stops.push_back(std::make_pair(jpeg, queue.size()));
        queue.push_back(CameraRequest("stop", 1, RequestId::JpegStream, in.inputNumber, in.streamIndex, "", ""));
        return true;
    };
    input->jpegFlag = true;
    // Any nonzero value would do. The restart must set it back to 0, as checked after the
    // requests.
    input->uid = 77;
    input->ForceStreamRestart(records, device->fifo);
    EXPECT_EQ((std::vector<std::pair<bool, size_t>>{{true, 0}}), stops);
    EXPECT_EQ((std::vector<std::string>{"GET stop", "GET cgi-bin/set_h264?nr_h264_resolution=640&encode_type=1"
                                                    "&nr_h264_bandwidth=1024&nr_framerate=15"}),
              Drain());
    EXPECT_EQ(0, input->uid);
    EXPECT_TRUE(capture.HasLog("(Input 1) : ForceStreamRestart ", 25));

    // Without RTSP at the camera the pushed RTP stream is stopped instead.
    stops.clear();
    input->jpegFlag = false;
    // With RTSP unavailable the hook is called with jpeg false. The two requests counted below are
    // the stop and the new encoder settings.
    device->profile.rtspAvailable = false;
    input->ForceStreamRestart(records, device->fifo);
    EXPECT_EQ((std::vector<std::pair<bool, size_t>>{{false, 0}}), stops);
    EXPECT_EQ(2u, Drain().size());
    // A forced close asks for the same stop and waits for its answer.
    EXPECT_TRUE(input->ForceClose(true, device->fifo));
    EXPECT_TRUE(input->stopPending);
    // The hook captures the local stops by reference, while the input belongs to the fixture and
    // outlives this function. Removing it here keeps it from being called once stops is gone.
    input->streamStopHook = nullptr;
    input->stopPending = false;
    EXPECT_FALSE(input->ForceClose(true, device->fifo));
    EXPECT_FALSE(input->stopPending);
}

// On this model, changing one video channel changes the others on the same camera stream. The
// record names input 0 alone, yet input 1 must be closed, take over the new size and quality, and
// get its own request.
TEST_F(InputSettings, EncoderModelRestartsEveryVideoChannelOfTheStreamAlike) {
    device->settings.model = kEncoderModel;
    // A single frame rate turns the multi flag off, which is why the expected requests below end
    // without a frame rate term.
    device->profile.streamMap[StreamKey(5, 0, "")] = Group({{640, 360}, {320, 240}}, {15});
    std::vector<CInput*> channels{input};
    for (int n = 1; n < 3; ++n) {
        CInput* other = device->GetOrCreateInput(n, 0);
        other->codec = n == 2 ? 0 : 5;  // channel 3 streams JPEG and is left alone
        other->cameraStreamNumber = 0;
        other->width = 640;
        channels.push_back(other);
    }
    for (CInput* in : channels) in->OpenStream(device->fifo, device->connection);
    ASSERT_NE(nullptr, channels[1]->rtspInput);
    // Discards whatever opening the streams queued, so that the comparison below covers the
    // restart alone.
    Drain();
    input->width = 320;
    input->quality = 1;
    // With the flag set, the width of 320 would be replaced by the largest size, 640, and the test
    // could not tell the new setting from the old.
    input->formatAdopted = false;  // as the configuration leaves it
    std::vector<StreamRestartRecord> records(1);
    records[0].encoderInputs.insert(0);
    input->ForceStreamRestart(records, device->fifo);
    // Quality 1 selects the low end, 512. The two requests are identical because this model's
    // requests carry no channel part, so their number shows that both video inputs were handled.
    EXPECT_EQ((std::vector<std::string>{
                  "GET cgi-bin/set_h264?h264_unimulti=uni&encode_type=1&nr_h264_resolution=320&f_priority=1"
                  "&h264_bandwidth=512&h264_Ivop=1",
                  "GET cgi-bin/set_h264?h264_unimulti=uni&encode_type=1&nr_h264_resolution=320&f_priority=1"
                  "&h264_bandwidth=512&h264_Ivop=1"}),
              Drain());
    EXPECT_EQ(nullptr, channels[0]->rtspInput);
    EXPECT_EQ(nullptr, channels[1]->rtspInput);
    EXPECT_EQ(320, channels[1]->width);
    EXPECT_EQ(1, channels[1]->quality);
    // The JPEG input keeps its width of 640 and quality 5, so the settings are copied to video
    // inputs and not to everything on camera stream 0.
    EXPECT_EQ(640, channels[2]->width);
    EXPECT_EQ(5, channels[2]->quality);
}

}  // namespace
