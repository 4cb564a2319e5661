// The stream planner on values, without a device: plans of whole cameras and request sets, that a
// plan fed back changes nothing (a repeated settings dump must not move streams or re-identify
// again),
// the inputs a dump keeps, and the dump's bandwidth bounds.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/StreamPlanner.h"
#include "tests/common/RecordCapture.h"

namespace {

struct Camera {
    const char* what;
    std::string mode;
    std::set<int> codecs;
    std::vector<StreamKey> streams;
    int channels;
};

StreamProfile ProfileOf(const Camera& camera) {
    StreamProfile profile;
    profile.imageMode = camera.mode;
    profile.supportedCodecs = camera.codecs;
    for (const StreamKey& key : camera.streams) {
        StreamGroup g;
        g.resolutions.insert(StreamDescriptor(640, 360, "640x360", 1, true, 512, 4096));
        g.frameRates = {5, 15};
        g.current = StreamDescriptor(640 >> key.cameraStream, 360 >> key.cameraStream, "cur", 10 + key.cameraStream,
                                     false, 256, 2048);
        profile.streamMap[key] = g;
    }
    return profile;
}

// The JPEG stream under jpegName (none when null) and count encoder streams of the codec.
std::vector<StreamKey> Streams(const std::string& mode, int codec, int count, const char* jpegName) {
    std::vector<StreamKey> keys;
    if (jpegName) keys.push_back(StreamKey(0, 0, jpegName));
    for (int k = 0; k < count; ++k) keys.push_back(StreamKey(codec, k, mode));
    return keys;
}

StreamRequest Request(int input, int stream, int codec, int cameraStream = -1) {
    StreamRequest r;
    r.inputNumber = input;
    r.streamIndex = stream;
    r.codec = codec;
    r.cameraStream = cameraStream;
    r.frameRate = 7;
    return r;
}

// "input.stream=codec/cameraStream" per request, then the slot uses as "j<inputs>e<inputs>" per
// stream index, and "reidentify" when the plan asks for it.
std::string Text(const std::vector<StreamRequest>& requests, const StreamPlan& plan) {
    std::string text;
    for (size_t i = 0; i < requests.size(); ++i)
        text += std::to_string(requests[i].inputNumber) + "." + std::to_string(requests[i].streamIndex) + "=" +
                std::to_string(plan.inputs[i].codec) + "/" + std::to_string(plan.inputs[i].cameraStream) + " ";
    text += "|";
    for (const StreamSlotUse& use : plan.slotUses) {
        text += " j";
        for (int n : use.jpegInputs) text += std::to_string(n);
        text += "e";
        for (int n : use.encoderInputs) text += std::to_string(n);
    }
    if (plan.reidentify) text += " reidentify";
    return text;
}

const Camera kBox{"box: JPEG and four H.264", "2m", {0, 5}, Streams("2m", 5, 4, "2m"), 1};
const Camera kEncoder{"encoder: four channels of two H.264 streams", "", {0, 5}, Streams("", 5, 2, nullptr), 4};

TEST(StreamPlanner, PlansOfCamerasAndRequests) {
    const Camera& encoder = kEncoder;
    struct Case {
        const char* what;
        Camera camera;
        std::vector<StreamRequest> requests;
        bool allowCodecChange;
        const char* plan;
    } cases[] = {
        {"each channel has streams of its own", encoder, {Request(0, 0, 5), Request(1, 0, 5), Request(3, 0, 5)}, false,
         "0.0=5/0 1.0=5/0 3.0=5/0 | je013 je"},
        {"an input above the channel count stays unassigned", encoder, {Request(0, 0, 5), Request(4, 0, 5)}, false,
         "0.0=5/0 4.0=5/-1 | je0 je"},
        {"a second JPEG input of a channel finds no second JPEG stream", kBox, {Request(0, 0, 0), Request(0, 1, 0)},
         false, "0.0=0/0 0.1=0/-1 | j0e je je je je"},
        {"a kept JPEG stream uses the channel's JPEG budget: the new one is not searched",
         kBox,
         {Request(0, 0, 0, 0), Request(0, 1, 0)},
         false,
         "0.0=0/0 0.1=0/-1 | je je je je je"},
        {"stream indexes beyond the slot count are not served", {"", "2m", {0, 5}, Streams("2m", 5, 1, "2m"), 1},
         {Request(0, 0, 5), Request(0, 2, 5)}, false, "0.0=5/0 0.2=5/-1 | je0 je"},
        {"any codec takes the best left, H.264 after the kept stream 0",
         kBox,
         {Request(0, 0, 5, 0), Request(0, 1, -1), Request(0, 2, -1)},
         false,
         "0.0=5/0 0.1=5/1 0.2=5/2 | je je0 je0 je je"},
        {"a lost stream is searched again whatever the budget", kBox, {Request(0, 0, 5, 7)}, false,
         "0.0=5/0 | je0 je je je je"},
        {"an unsupported codec is switched to the best with codec changes", kBox, {Request(0, 0, 4, 0)}, true,
         "0.0=5/0 | je0 je je je je reidentify"},
        {"without codec changes a codec the camera lacks is served by the best codec's streams", kBox,
         {Request(0, 0, 4, 0), Request(0, 1, 4)}, false, "0.0=5/0 0.1=5/1 | je0 je0 je je je"},
        {"no channels: nothing is assigned", {"", "2m", {0, 5}, Streams("2m", 5, 4, "2m"), 0}, {Request(0, 0, 5)},
         false, "0.0=5/-1 | je je je je je"},
        {"over sixteen channels count as sixteen", {"", "2m", {0, 5}, Streams("2m", 5, 1, "2m"), 40},
         {Request(15, 0, 5)}, false, "15.0=5/0 | je15 je"},
    };
    for (const Case& c : cases) {
        testsupport::RecordCapture capture;
        const StreamProfile profile = ProfileOf(c.camera);
        const std::string name = "cam";
        const StreamPlanner planner(profile, c.camera.channels, name);
        const StreamPlan plan = planner.Assign(c.requests, {}, c.allowCodecChange);
        EXPECT_EQ(Text(c.requests, plan), c.plan) << c.what;
    }
}

TEST(StreamPlanner, AssignedStreamsCarryTheirFormatAndOfferedCodecs) {
    testsupport::RecordCapture capture;
    const StreamProfile profile = ProfileOf(kBox);
    const std::string name = "cam";
    const StreamPlanner planner(profile, 1, name);
    const std::vector<StreamRequest> requests{Request(0, 0, 0), Request(0, 1, 5), Request(0, 2, 5, 3)};
    const StreamPlan plan = planner.Assign(requests, std::vector<StreamSlotUse>(7), false);

    // JPEG keeps its own frame rate and does not adopt the format; an encoder stream takes the
    // camera's current format; a kept stream is left as it is.
    EXPECT_TRUE(plan.inputs[0].assigned);
    EXPECT_EQ(plan.inputs[0].format.frameRate, 7);
    EXPECT_FALSE(plan.inputs[0].format.formatFlag);
    EXPECT_TRUE(plan.inputs[1].assigned);
    EXPECT_EQ(plan.inputs[1].format.width, 640);
    EXPECT_EQ(plan.inputs[1].format.frameRate, 10);
    EXPECT_EQ(plan.inputs[1].format.bandwidthLow, 256);
    EXPECT_FALSE(plan.inputs[2].assigned);
    // Slot uses are never shrunk.
    EXPECT_EQ(plan.slotUses.size(), 7u);
    // JPEG is taken and H.264 streams 1 and 2 are left: each input is offered its own codec and H.264.
    EXPECT_EQ(plan.inputs[0].offeredCodecs, (std::set<int>{0, 5}));
    EXPECT_EQ(plan.inputs[1].offeredCodecs, std::set<int>{5});
    EXPECT_EQ(plan.inputs[2].offeredCodecs, std::set<int>{5});

    // A secondary stream of a higher input offers every input only the best codec.
    const StreamPlan secondary = StreamPlanner(profile, 2, name).Assign({Request(0, 0, 0), Request(1, 1, 5)}, {}, false);
    for (const StreamAssignment& given : secondary.inputs) EXPECT_EQ(given.offeredCodecs, std::set<int>{5});
}

// What a device does with a plan: the inputs take its codecs, streams and formats.
std::vector<StreamRequest> FedBack(std::vector<StreamRequest> requests, const StreamPlan& plan) {
    for (size_t i = 0; i < requests.size(); ++i) {
        requests[i].codec = plan.inputs[i].codec;
        requests[i].cameraStream = plan.inputs[i].cameraStream;
        if (plan.inputs[i].assigned) requests[i].frameRate = plan.inputs[i].format.frameRate;
    }
    return requests;
}

TEST(StreamPlanner, APlanFedBackChangesNothing) {
    const Camera h265{"H.265 camera with H.264 too", "4m", {0, 5, 6},
                      [] {
                          std::vector<StreamKey> k = Streams("4m", 6, 2, "4m");
                          k.push_back(StreamKey(5, 0, "4m"));
                          return k;
                      }(),
                      1};
    const Camera jpegOnly{"JPEG only", "vga", {0}, Streams("vga", 5, 0, "vga"), 1};
    const Camera fisheye{"fisheye layout", "8m_fisheye_QuadPTZ", {0, 5},
                         Streams("8m_fisheye_QuadPTZ", 5, 2, "8m_fisheye_QuadPTZ.fisheye"), 1};
    const std::vector<std::vector<StreamRequest>> requestSets{
        {Request(0, 0, -1), Request(0, 1, -1), Request(0, 2, -1)},
        {Request(0, 0, 0), Request(0, 1, 5), Request(0, 2, 6), Request(0, 3, 4)},
        {Request(0, 0, 5), Request(0, 1, 5), Request(0, 2, 5), Request(0, 3, 5), Request(0, 4, 5)},
        {Request(0, 0, 6, 3), Request(0, 1, 0, 0), Request(1, 0, 5), Request(2, 1, -1), Request(3, 0, 0)},
    };
    for (const Camera& camera : {kBox, h265, jpegOnly, fisheye, kEncoder})
        for (const std::vector<StreamRequest>& requests : requestSets)
            for (bool allow : {false, true}) {
                testsupport::RecordCapture capture;
                const StreamProfile profile = ProfileOf(camera);
                const std::string name = "cam";
                const StreamPlanner planner(profile, camera.channels, name);
                StreamPlan first = planner.Assign(requests, {}, allow);
                std::vector<StreamRequest> applied = FedBack(requests, first);
                std::string what = std::string(camera.what) + ": " + Text(requests, first);
                // A switched codec's stale stream still counted against its channel: the input is
                // served by the dump that the re-identification brings, and that plan is final.
                if (first.reidentify) {
                    first = planner.Assign(applied, first.slotUses, allow);
                    EXPECT_FALSE(first.reidentify) << what;
                    applied = FedBack(applied, first);
                    what += " then " + Text(applied, first);
                }

                // No two inputs of one channel that the plan serves (stream index below the slot
                // count) hold one camera stream.
                std::set<std::pair<int, std::pair<int, int>>> taken;
                for (size_t i = 0; i < applied.size(); ++i) {
                    if (applied[i].cameraStream < 0 || applied[i].streamIndex >= planner.CountSlots()) continue;
                    EXPECT_TRUE(
                        taken.insert({applied[i].inputNumber, {applied[i].codec, applied[i].cameraStream}}).second)
                        << what;
                }

                const StreamPlan second = planner.Assign(applied, first.slotUses, allow);
                EXPECT_FALSE(second.reidentify) << what;
                for (size_t i = 0; i < applied.size(); ++i) {
                    EXPECT_EQ(second.inputs[i].codec, applied[i].codec) << what << " input " << i;
                    EXPECT_EQ(second.inputs[i].cameraStream, applied[i].cameraStream) << what << " input " << i;
                    EXPECT_FALSE(second.inputs[i].assigned) << what << " input " << i;
                    EXPECT_EQ(second.inputs[i].offeredCodecs, first.inputs[i].offeredCodecs) << what << " input " << i;
                }
                EXPECT_EQ(second.slotUses, first.slotUses) << what;
            }
}

TEST(StreamPlanner, ADumpKeepsInputsWithAChannelAndASlot) {
    const StreamProfile profile = ProfileOf({"", "2m", {0, 5}, Streams("2m", 5, 2, "2m"), 2});  // 3 slots
    const std::string name = "cam";
    const StreamPlanner planner(profile, 2, name);
    EXPECT_TRUE(planner.KeepsAfterDump(Request(1, 3, 5)));  // the slot count itself is still kept
    EXPECT_FALSE(planner.KeepsAfterDump(Request(1, 4, 5)));
    EXPECT_FALSE(planner.KeepsAfterDump(Request(2, 0, 5)));
    const StreamProfile none;
    EXPECT_TRUE(StreamPlanner(none, 1, name).KeepsAfterDump(Request(0, 0, 5)));
    EXPECT_FALSE(StreamPlanner(none, 1, name).KeepsAfterDump(Request(0, 1, 5)));
}

TEST(StreamPlanner, DumpBandwidthOfTheInputsCameraStream) {
    SetdataTable table;
    table["H264BWCMIN"] = "512";
    table["H264BWCMIN_2"] = "256";
    table["H264BWCMIN_4"] = "2147483000";
    struct Case {
        int codec;
        int cameraStream;
        bool found;
        int low;
        int high;
    } cases[] = {
        {5, -1, true, 512, 4608}, {5, 0, true, 512, 4608},      {5, 1, true, 256, 4352},
        {5, 2, false, 1, 2},      {5, 3, true, 2147483000, INT_MAX}, {4, 0, false, 1, 2},
        {6, 1, false, 1, 2},
    };
    for (const Case& c : cases) {
        int low = 1, high = 2;
        EXPECT_EQ(StreamPlanner::DumpBandwidth(table, c.codec, c.cameraStream, low, high), c.found)
            << c.codec << "/" << c.cameraStream;
        EXPECT_EQ(low, c.low) << c.codec << "/" << c.cameraStream;
        EXPECT_EQ(high, c.high) << c.codec << "/" << c.cameraStream;
    }
}

}  // namespace
