#pragma once
// The camera settings requests of an input: the encoder and JPEG settings of its stream and the
// camera's picture adjustment. Every builder pushes at most one request on the device's queue,
// which sends it when the camera channel is idle; nothing here talks to the camera itself.
#include <cstdint>
#include <map>

class CameraRequestQueue;
struct StreamProfile;

// A bandwidth list as the device stores it: bandwidth value (kbit/s) to its 1-based position.
typedef std::map<int, int> BandwidthList;

// The picture an encoder or JPEG request asks for, and the input's quality scale ends.
struct EncoderFormat {
    int width = 0;
    int height = 0;
    int frameRate = 1;
    int bandwidthLow = 512;
    int bandwidthHigh = 4096;
};

// The model of one of the camera's streams as the input resolves it.
struct ResolvedStream {
    int width = 0;
    int height = 0;
    int frameRate = 1;
    int framePriority = 1;
    int ivopSwitch = 0;
    bool multiFrameRate = false;
};

// Fits the requested size and frame rate to the stream group {image mode, codec, camera stream}:
// a width the group does not offer (or any width with useLargest) becomes its largest size, a
// frame rate it does not offer its highest. False, with nothing changed, when there is no group.
bool ResolveStreamFormat(const StreamProfile& profiles, int codec, int cameraStreamNumber, int& width, int& height,
                         int& frameRate, int& framePriority, int& ivopSwitch, bool& multiFrameRate, bool useLargest);
// The bandwidth list of the group {image mode as it is, codec, camera stream}; empty without one.
BandwidthList StreamBandwidths(const StreamProfile& profiles, int codec, int cameraStreamNumber);

// The bandwidth that a quality of 1..10 stands for between the input's low and high ends of the
// list. False when the list is empty or the position falls outside it (the list is the camera's).
bool ChooseBandwidth(const BandwidthList& list, int bandwidthLow, int bandwidthHigh, int quality, int& bandwidth);

enum class EncoderRequest {
    kSent,                  // queued as the camera's form asks
    kSentWithoutBandwidth,  // queued, but no bandwidth could be chosen from the list
    kNotSent,               // the format has no size: nothing queued
};

// GET "cgi-bin/set_h264" / "cgi-bin/set_mpeg" (+ "_N" for camera streams above 0), request id 39.
EncoderRequest BuildEncoderSettingsRequest(CameraRequestQueue& queue, int inputIndex, int streamIndex,
                                           int cameraStreamNumber, const EncoderFormat& format, int quality,
                                           int framePriority, const BandwidthList& bandwidths, int codec,
                                           bool multiFrameRate, bool isGxe500);
// The same request in the form that also switches the stream to a single frame rate ("uni"): the
// first encoder request after every connection reset.
EncoderRequest BuildUniMultiEncoderRequest(CameraRequestQueue& queue, int inputIndex, int streamIndex,
                                           int cameraStreamNumber, const EncoderFormat& format, int quality,
                                           int framePriority, int ivopSwitch, const BandwidthList& bandwidths,
                                           int codec, bool multiFrameRate, bool isGxe500);

// Flags of the JPEG request: bit 1 asks for the resolution as well.
constexpr int kJpegSettingsResolution = 0x2;
constexpr int kJpegSettingsAll = 7;
// "cgi-bin/setdata" (LIVESIZE...) on the live-size models, else "cgi-bin/set_jpeg".
void BuildJpegSettingsRequest(CameraRequestQueue& queue, bool isGxe500, bool liveSizeModel, int inputIndex,
                              int streamIndex, const EncoderFormat& format, int quality, int flags);

// Picture adjustment, each a POST to "cgi-bin/image_adjust" from a value on the host's 1..100
// scale; the kind picks the camera's scale (0, 1 or 2).
void BuildBrightnessRequest(CameraRequestQueue& queue, int brightness, int kind);
void BuildSharpnessRequest(CameraRequestQueue& queue, int sharpness, int kind);
void BuildSaturationRequest(CameraRequestQueue& queue, int saturation);
void BuildHueRequest(CameraRequestQueue& queue, int hue);
// Wide dynamic range on or off (GET "cgi-bin/image_adjust").
void BuildWdrRequest(CameraRequestQueue& queue, bool on);
// The picture turned by 180 degrees or not; kind 3 cameras read the value the other way round.
void BuildUpsideDownRequest(int upsideDownKind, CameraRequestQueue& queue, bool on);

