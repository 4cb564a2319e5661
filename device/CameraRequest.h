#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

// Request ids of the camera's CGI interface. The answer handler is chosen by the id of the
// request that was sent; ids 7 and 39 do not exist. Scoped so that short names such as Time
// and H264 stay out of the global namespace; they still convert to int.
namespace RequestId {
enum CameraRequestId : int {
    GetInfo = 1,
    GetCapability = 2,
    SetdataImage = 3,
    SetdataDump = 4,
    SetdataRefresh = 5,
    SetdataStream = 6,
    GetPresetPositions = 8,
    SetJpegMpeg = 9,
    SetRtsp = 10,
    GetVmdArea = 11,
    SetVmdArea = 12,
    JpegAlarmVmd = 13,
    PioCtrl = 14,
    AlarmRegister = 15,
    RegAddr = 16,
    Time = 17,
    VmdCtrlPage = 18,
    SetupVmdPage = 19,
    SetupImagePage = 20,
    AbsGet = 21,
    SetAudio = 22,
    DirectCtrl = 23,
    CamCtrl = 24,
    CamPosiSet = 25,
    GetCamDetail = 26,
    ImageAdjust = 27,
    SetCamFunc = 28,
    SetBasic = 29,
    GetPreVmdArea = 30,
    Jpeg = 31,
    JpegStream = 32,
    Mpeg4 = 33,
    H264 = 34,
    H265 = 35,
    GetUid = 36,
    KeepAlive = 37,
    SetJpeg = 38,
    JpegInterval = 40,
    BackFocusAuto = 41,
    JpegAlarm = 42,
    SetBasicInput = 43,
    SetCamFuncInput = 44,
    VmdReport = 45,
};
}  // namespace RequestId

// One queued camera CGI request. An empty path means the path of the request id.
struct CameraRequest {
    std::string path;       // relative to the camera's base URL, no leading "/"
    int method = 1;         // 1 GET, 2 POST
    int requestId = 0;
    int inputNumber = 0;    // the input whose answer handler needs it; 0 for the device
    int streamIndex = 0;
    std::string query;      // appended after "?" when not empty
    std::string body;       // POST body
    // Set by the device when it hands the request to its channel (0: never sent), so that an
    // answer or a failure removes exactly the request it belongs to.
    uint64_t ticket = 0;

    CameraRequest() = default;
    CameraRequest(std::string p, int m, int id, int input, int stream, std::string q, std::string b)
        : path(std::move(p)), method(m), requestId(id), inputNumber(input), streamIndex(stream),
          query(std::move(q)), body(std::move(b)) {}
};

// A device's request FIFO: builders append at the back, the device sends and removes the front.
// A class (not a typedef) so that other headers can declare it ahead.
class CameraRequestQueue : public std::deque<CameraRequest> {
public:
    using std::deque<CameraRequest>::deque;
};
