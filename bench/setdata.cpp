// Cost of a camera's settings dump: reading a 5,000-line dump and a four-channel encoder dump
// into the table, the whole dump handling (channels, motion areas, serial lines, terminals, alarm
// selection) and the stream-profile build after it, beside python3 reading the same text into a
// dict in the same run. Prints microseconds per dump (median of the repetitions).
//
//   bench_setdata            full run
//   bench_setdata --smoke    a few repetitions (also KORIDU_BENCH_SMOKE=1)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "device/Setdata.h"
#include "device/StreamProfiles.h"
#include "tests/common/PeerProcess.h"

namespace {

using bench::Watch;

// Results are added to this volatile so that the compiler cannot drop the measured work as unused.
volatile size_t g_sink = 0;

// Appends one line as KEY,"value" with CR LF, so ("SIZE", "1280") becomes SIZE,"1280". The value
// is not escaped: a double quote inside it would end the value early for a reader that looks for
// the closing quote.
void Line(std::string& s, const std::string& key, const std::string& value) { s += key + ",\"" + value + "\"\r\n"; }

// A single camera's dump: the settings a camera reports, padded with further settings to 5,000
// lines, some values with commas and &quot; quoting as cameras send them.
std::string CameraDump() {
    std::string s;
    // 19 pairs. The count further down relies on this number, so both change together.
    const char* fixed[][2] = {{"IMAGESELECT", "1.3m"}, {"IMAGERATIO", "4_3"}, {"IMAGEFPS", "30"}, {"SIZE", "1280"},
                              {"H264", "1"},           {"H264_2", "1"},       {"H264SIZE", "1280"}, {"H264NRFRAMERATE", "15"},
                              {"H264FPRIORITY", "4"},  {"SMARTCODING", "1"},  {"RTSPPORT", "554"}, {"AUDIO", "inout"},
                              {"AUDIOBITRATE", "32"},  {"PEDESTAL", "128"},   {"CHROMA", "128"},  {"BVOL", "120"},
                              {"ATRMIN", "1"},         {"ATRMIN2", "3"},      {"ATRMIN3", "1"}};
    for (const auto& kv : fixed) Line(s, kv[0], kv[1]);
    // Four areas with six lines each. Area 1 runs from 40,30 to 240,180, area 2 from 80,60 to
    // 280,210, and so on. Odd areas are enabled and even ones disabled, so both states occur.
    for (int k = 1; k <= 4; ++k) {
        const std::string n = std::to_string(k);
        Line(s, "VMDULX" + n, std::to_string(k * 40));
        Line(s, "VMDULY" + n, std::to_string(k * 30));
        Line(s, "VMDBRX" + n, std::to_string(k * 40 + 200));
        Line(s, "VMDBRY" + n, std::to_string(k * 30 + 150));
        Line(s, "VMDSTATUS" + n, k % 2 ? "enable" : "disable");
        // The first area's key has no number here: VMDSENSE, then VMDSENSE2 to VMDSENSE4.
        Line(s, k == 1 ? "VMDSENSE" : "VMDSENSE" + n, "high");
    }
    // 19 fixed lines plus 4 * 6 area lines are already written, so the loop adds 4,957 more and
    // the dump ends at exactly 5,000.
    int count = 19 + 24;
    for (int i = 0; count < 5000; ++i, ++count) {
        const std::string key = "SETTING" + std::to_string(i);
        // Every tenth filler has commas inside its value and &quot; in place of real quotes: i =
        // 10 gives SETTING10,&quot;10,a,b&quot;. The other keys go through Line, so i = 3 gives
        // "value-21".
        if (i % 10 == 0) s += key + ",&quot;" + std::to_string(i) + ",a,b&quot;\r\n";
        else Line(s, key, "value-" + std::to_string(i * 7));
    }
    return s;
}

// A four-channel video encoder: areas of every channel with their channel suffix, serial lines,
// four terminals by channel.
std::string EncoderDump() {
    std::string s;
    // Each channel writes 60 lines (1 + 8 * 7 + 3). With the three codec lines at the end the dump
    // has 243.
    for (int ch = 1; ch <= 4; ++ch) {
        Line(s, "USECH" + std::to_string(ch), "1");
        // Channel 1 has no suffix. Area 3 is VMDULX3 on channel 1 and VMDULX3CH2 on channel 2.
        const std::string sfx = ch == 1 ? "" : "CH" + std::to_string(ch);
        for (int k = 1; k <= 8; ++k) {
            const std::string n = std::to_string(k);
            Line(s, "VMDULX" + n + sfx, std::to_string(k * 10));
            Line(s, "VMDULY" + n + sfx, std::to_string(k * 8));
            Line(s, "VMDBRX" + n + sfx, std::to_string(k * 10 + 100));
            Line(s, "VMDBRY" + n + sfx, std::to_string(k * 8 + 90));
            Line(s, "VMDSTATUS" + n + sfx, "enable");
            // The area number is left out for area 1, but the channel suffix stays: VMDSENSE,
            // VMDSENSE2, VMDSENSECH2, VMDSENSE2CH2.
            Line(s, (k == 1 ? std::string("VMDSENSE") : "VMDSENSE" + n) + sfx, std::to_string(k));
            Line(s, (k == 1 ? std::string("VMDAREA") : "VMDAREA" + n) + sfx, "5");
        }
        Line(s, "CXLDATA" + sfx, ch % 2 ? "1" : "0");
        // Here the channel number follows the name directly, without the CH suffix used above:
        // channel 2 writes ATRMIN2 as "1" and ATRMIN2CH as "2".
        Line(s, "ATRMIN" + (ch == 1 ? std::string() : std::to_string(ch)), "1");
        Line(s, "ATRMIN" + (ch == 1 ? std::string() : std::to_string(ch)) + "CH", std::to_string(ch));
    }
    Line(s, "H264", "1");
    Line(s, "H264SIZE", "704");
    Line(s, "MPEG", "1");
    return s;
}

CapabilityTable CameraCapabilities() {
    CapabilityTable c;
    c["video_server.image.mode"] = "1_3m,vga,2m,2m_r16_9,3m,5m";
    c["video_server.image.mjpeg.resolution"] = "1280x960,800x600,640x480,320x240,160x120";
    c["video_server.image.mjpeg.framerate"] = "1,2,3,5,6,10,15,30";
    // All six slots get the same lists, so the profile build finds choices for each of them.
    for (const char* slot : {"h264", "h264-2", "h264-3", "h264-4", "h265", "h265-2"}) {
        const std::string k = std::string("video_server.image.") + slot;
        c[k + ".resolution"] = "1920x1080,1280x960,1280x720,640x480,320x240";
        c[k + ".framerate"] = "1,3,5,7.5,10,12,15,20,30";
        c[k + ".bandwidth"] = "64,128,256,384,512,768,1024,1536,2048,3072,4096,6144,8192,0";
    }
    c["video_server.audio.audio_input.number"] = "1";
    return c;
}

CapabilityTable EncoderCapabilities() {
    CapabilityTable c;
    // Has to match the four channels that EncoderDump writes.
    c["video_server.image.sensor.number"] = "4";
    c["video_server.image.mjpeg.resolution"] = "704x480,352x240";
    c["video_server.image.mjpeg.framerate"] = "1,5,15,30";
    c["video_server.image.h264.resolution"] = "704x480,352x240";
    c["video_server.image.mpeg4.resolution"] = "704x480,352x240";
    return c;
}

// Times each call on its own and returns the median, so a single slow call hardly moves the
// result. Whatever f builds and destroys is part of the time, and there is no warm-up call.
double MicrosPerCall(int repetitions, const std::function<void()>& f) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        Watch::time_point start = Watch::now();
        f();
        times.push_back(bench::MicrosSince(start));
    }
    return bench::Median(times);
}

// python3 reading the same text into a dict (first comma splits, value between the quotes).
double PythonMicros(const std::string& dump, int repetitions) {
    const std::string path = testsupport::MakeTempFile("bench-setdata");
    // -1 stands for "no Python figure" on every failing path, and Report tests for a negative
    // value.
    if (path.empty()) return -1;
    const bool ok = testsupport::WriteTextFile(path, dump);
    double result = -1;
    if (ok) {
        // No single quote in the script: it travels inside one on the shell's command line.
        const std::string script =
            "import sys,time\n"
            "t=open(sys.argv[1],\"rb\").read().decode(\"latin-1\")\n"
            "q=chr(34)\n"
            "def parse(t):\n"
            "    d={}\n"
            "    for line in t.split(\"\\r\\n\"):\n"
            "        k,sep,v=line.partition(\",\")\n"
            "        if not sep or not k: continue\n"
            "        a=v.find(q)\n"
            "        b=v.find(q,a+1) if a>=0 else -1\n"
            "        if b<0: continue\n"
            "        d[k]=v[a+1:b]\n"
            "    return d\n"
            "ts=[]\n"
            "for i in range(int(sys.argv[2])):\n"
            "    s=time.perf_counter(); parse(t); ts.append((time.perf_counter()-s)*1e6)\n"
            "ts.sort(); print(ts[len(ts)//2])\n";
        // The shell puts the path and the repetition count into sys.argv[1] and sys.argv[2]. The
        // path is not quoted, so it must contain no blanks. Errors go to /dev/null to keep them
        // out of the report.
        const std::string command =
            "python3 -c '" + script + "' " + path + " " + std::to_string(repetitions) + " 2>/dev/null";
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[64] = {0};
            if (std::fgets(buffer, sizeof buffer, p)) result = std::atof(buffer);
            // A missing python3 makes the shell exit with 127, and a failing script also exits
            // non-zero. Either way a number already read is discarded.
            if (pclose(p) != 0) result = -1;
        }
    }
    // Runs after a failed write too, so the temporary file does not stay behind.
    unlink(path.c_str());
    return result;
}

// Prints one row for a dump: reading alone, full handling, handling plus profile build, and
// Python's read. The last two C++ figures differ only by the profile build, so subtracting them
// gives roughly its cost.
void Report(const char* name, const std::string& dump, const CapabilityTable& caps, const std::string& model,
            int repetitions) {
    size_t lines = static_cast<size_t>(std::count(dump.begin(), dump.end(), '\n'));
    // A new table for each call, so no call finds keys left by the one before. Creating and
    // destroying the table is counted.
    double parse = MicrosPerCall(repetitions, [&] {
        SetdataTable table;
        ParseSetdataText(dump.c_str(), table);
        g_sink = g_sink + table.size();
    });
    // Every call starts from fresh state, so the copy of the capability table is part of both
    // figures.
    auto apply = [&](bool profiles) {
        DeviceSettingsState d;
        d.model = model;
        d.capabilityTable = caps;
        d.motionCapabilities.motionKind = 1;
        d.motionCapabilities.wideImage = 0;
        CameraRequestQueue fifo;
        std::deque<MotionWindow> windows;
        uint32_t mask = 0;
        std::vector<IoPortInfo> triggers, outputs;
        // Has to come before the profile build, which takes the tables and image settings of the
        // same d.
        ApplySetdataDump(d, false, dump.c_str(), fifo, windows, mask, triggers, outputs);
        g_sink = g_sink + windows.size() + fifo.size();
        if (profiles) {
            StreamProfile profile;
            profile.supportedCodecs = {0, 4, 5, 6};
            AudioSettings audio;
            BuildStreamProfiles(d.capabilityTable, d.setdataTable, profile, d.imageSettings, audio, model == kEncoderModel);
            g_sink = g_sink + profile.streamMap.size();
        }
    };
    double handle = MicrosPerCall(repetitions, [&] { apply(false); });
    double build = MicrosPerCall(repetitions, [&] { apply(true); });
    // Same text and same repetition count as the C++ figures, so the two medians can be compared.
    double python = PythonMicros(dump, repetitions);
    std::printf("%-22s %6zu lines %8zu bytes  read %9.1f us  dump %9.1f us  dump+profiles %9.1f us  python3 dict ",
                name, lines, dump.size(), parse, handle, build);
    // Below 1 the C++ read is the faster one: 500 us against 1,000 us prints 0.50.
    if (python >= 0) std::printf("%9.1f us  (read/python %.2f)\n", python, parse / python);
    else std::printf("unavailable\n");
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::SmokeMode(argc, argv);
    const int repetitions = smoke ? 3 : 200;
    std::printf("settings dump benchmark (%s, %d repetitions, medians)\n", smoke ? "smoke" : "full", repetitions);
    Report("camera, 5000 lines", CameraDump(), CameraCapabilities(), "WV-SC385", repetitions);
    // The encoder dump is much shorter than the camera's, so it gets five times the samples: 1,000
    // in a full run, 15 in a smoke run.
    Report("encoder, four channels", EncoderDump(), EncoderCapabilities(), kEncoderModel, repetitions * 5);
    return 0;
}
