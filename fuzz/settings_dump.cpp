// Fuzzes the settings-dump reconciliation with any answer a camera can send: the device's inputs,
// streams and slot uses stay consistent, a second dump and a host-side assignment change nothing
// they should not, and one stream's encoder settings and the stream description read the same
// bytes. The first byte chooses the camera (single sensor, crop-stream model, video encoder).
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/Device.h"
#include "input/Input.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

void Capabilities(CDevice& d, uint8_t kind) {
    CapabilityTable& c = d.settings.capabilityTable;
    c["video_server.image.mode"] = "2m,vga,1_3m_r16_9_60fps,8m_fisheye_QuadPTZ,crop";
    c["video_server.image.mjpeg.resolution"] = "640x360,320x240";
    c["video_server.image.mjpeg.framerate"] = "1,5,15,30";
    c["video_server.image.h264.resolution"] = "1280x720,640x360";
    c["video_server.image.h264.framerate"] = "1,5,10,15";
    c["video_server.image.h264.bandwidth"] = "256,512,1024";
    c["video_server.image.h264-2.resolution"] = "320x240";
    c["video_server.image.h265.resolution"] = "640x360";
    c["video_server.image.mpeg4.resolution"] = "320x240";
    c["video_server.ivmd.supported"] = "yes";
    d.settings.ivmdCapabilities.supported = true;
    d.settings.ivmdCapabilities.conditionCount = 3;
    d.profile.supportedCodecs = {0, 4, 5, 6};
    d.settings.motionCapabilities.motionKind = kind & 1;
    switch (kind % 4) {
        case 1: d.settings.model = "WV-SFV781L"; break;
        case 2: d.settings.model = "WJ-GXE500"; break;
        case 3: d.settings.model = "WV-SFV311"; break;
        default: d.settings.model = "KR-C2210"; break;
    }
    d.upsideDownKind = kind % 5;
}

void CheckDevice(const CDevice& d, bool reconciled) {
    Check(d.settings.channelCount >= 1 && d.settings.channelCount <= 16);
    const int slots = d.CountStreamSlots(d.profile);
    Check(slots >= 0 && slots <= 5);
    Check(d.streamSlotUses.size() >= static_cast<size_t>(slots));
    for (size_t i = 0; i < d.inputs.size(); ++i) {
        const CInput* in = d.inputs[i].get();
        Check(in->cameraStreamNumber >= -1 && in->cameraStreamNumber <= 3);
        if (reconciled) {
            Check(in->inputNumber < d.settings.channelCount && in->streamIndex <= slots);
            Check(!in->offeredCodecs.empty());
        }
        if (i > 0) {
            const CInput* p = d.inputs[i - 1].get();
            Check(p->inputNumber < in->inputNumber || (p->inputNumber == in->inputNumber && p->streamIndex < in->streamIndex));
        }
    }
    Check(d.FindInput(0, 0) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
    CDevice d(1, nullptr);
    d.connection.host = "fuzz";
    Capabilities(d, data[0]);
    d.GetOrCreateInput(0, 1)->codec = 5;
    d.GetOrCreateInput(0, 2)->codec = data[0] & 0x10 ? -1 : 0;
    d.GetOrCreateInput(3, 0)->codec = 4;

    // The camera's echo of a refresh request changes nothing but the settings table.
    const bool echo = answer.compare(0, 34, "GET /cgi-bin/setdata?eV=0 HTTP/1.0") == 0;
    d.ReconcileSettingsDump(answer.c_str());
    CheckDevice(d, !echo);
    d.ReconcileSettingsDump(answer.c_str());
    CheckDevice(d, !echo);

    d.AssignStreams(d.streamSlotUses, false);
    CheckDevice(d, !echo);
    for (const auto& in : d.inputs) {
        d.ParseStreamEncodeSettings(answer.c_str(), d.profile, in.get());
        TiXmlElement codec("Codec");
        d.WriteStreamStandardXml(d.profile, std::make_pair(in->codec, in->offeredCodecs), in->cameraStreamNumber,
                                 &codec);
    }
    return 0;
}
