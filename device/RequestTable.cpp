#include "device/RequestTable.h"

#include <sstream>

namespace {

struct PathRow {
    int id;
    const char* path;
};

const PathRow kPathRows[] = {
    {RequestId::GetInfo, "cgi-bin/getinfo?FILE=1"},
    {RequestId::GetCapability, "cgi-bin/get_capability"},
    {RequestId::SetdataImage, "cgi-bin/setdata"},
    {RequestId::SetdataDump, "cgi-bin/setdata"},
    {RequestId::SetdataRefresh, "cgi-bin/setdata"},
    {RequestId::SetdataStream, "cgi-bin/setdata"},
    {RequestId::GetPresetPositions, "cgi-bin/get_preposi"},
    {RequestId::SetJpegMpeg, "cgi-bin/set_jpegmpeg?mpeg_unimulti=uni_manual&mpeg_maxclient=4&set_kind=3"},
    {RequestId::SetRtsp, "cgi-bin/set_rtsp"},
    {RequestId::GetVmdArea, "cgi-bin/get_vmdarea"},
    {RequestId::SetVmdArea, "cgi-bin/set_vmdarea"},
    {RequestId::JpegAlarmVmd, "cgi-bin/jpeg_alarm?vmd_alarm=1"},
    {RequestId::PioCtrl, "cgi-bin/pioctrl"},
    {RequestId::AlarmRegister, "cgi-bin/pana_alm"},
    {RequestId::RegAddr, "cgi-bin/reg_addr"},
    {RequestId::Time, "cgi-bin/time"},
    {RequestId::VmdCtrlPage, "admin/vmd_ctrl.html"},
    {RequestId::SetupVmdPage, "admin/setup_vmd.html"},
    {RequestId::SetupImagePage, "admin/setup_image.html"},
    {RequestId::AbsGet, "cgi-bin/absget"},
    {RequestId::SetAudio, "cgi-bin/set_audio"},
    {RequestId::DirectCtrl, "cgi-bin/directctrl"},
    {RequestId::CamCtrl, "cgi-bin/camctrl"},
    {RequestId::CamPosiSet, "cgi-bin/camposiset"},
    {RequestId::GetCamDetail, "cgi-bin/get_camdetail"},
    {RequestId::ImageAdjust, "cgi-bin/image_adjust"},
    {RequestId::SetCamFunc, "cgi-bin/set_camfunc"},
    {RequestId::SetBasic, "cgi-bin/set_basic"},
    {RequestId::GetPreVmdArea, "cgi-bin/get_prevmdarea"},
    {RequestId::Jpeg, "cgi-bin/jpeg"},
    {RequestId::JpegStream, "cgi-bin/jpeg"},
    {RequestId::Mpeg4, "cgi-bin/mpeg4"},
    {RequestId::H264, "cgi-bin/h264"},
    {RequestId::H265, "cgi-bin/h265"},
    {RequestId::GetUid, "cgi-bin/getuid"},
    {RequestId::KeepAlive, "cgi-bin/keep_alive"},
    {RequestId::SetJpeg, "cgi-bin/set_jpeg"},
    {RequestId::JpegInterval, "cgi-bin/jpeg_interval"},
    {RequestId::BackFocusAuto, "cgi-bin/back_focus?auto=on"},
    {RequestId::JpegAlarm, "cgi-bin/jpeg_alarm"},
    {RequestId::SetBasicInput, "cgi-bin/set_basic"},
    {RequestId::SetCamFuncInput, "cgi-bin/set_camfunc"},
    {RequestId::VmdReport, "cgi-bin/vmd_report"},
};
static_assert(sizeof(kPathRows) / sizeof(kPathRows[0]) == 43, "43 request paths");

const char* const kLiveSizeJpegModels[] = {
    "WV-SFV311",  "WV-SFV310",  "WV-SFN311",  "WV-SFN310",  "WV-SFR311",  "WV-SFR310",   "WV-SFN311L",
    "WV-SPN311",  "WV-SPN310",  "WV-SPN310V", "WV-SFV631L", "WV-SFV611L", "WV-SFN631L",  "WV-SFN611L",
    "WV-SFR631L", "WV-SFR611L", "WV-SPN631",  "WV-SPN611",  "WV-SFV631LT", "WV-SPN531",
};
static_assert(sizeof(kLiveSizeJpegModels) / sizeof(kLiveSizeJpegModels[0]) == 20, "20 live-size models");

const char* const kCropStreamModels[] = {"WV-SFV781L", "WV-SPV781L"};

struct UpsideDownRow {
    const char* model;
    int kind;
};

const UpsideDownRow kUpsideDownRows[] = {
    // Kind 1.
    {"WV-SW395", 1}, {"WV-SW395A", 1}, {"DG-SC385", 1}, {"DG-SW395", 1}, {"DG-SW395A", 1}, {"WV-SW396", 1},
    {"WV-SW396A", 1}, {"WV-SC386", 1}, {"DG-SW396", 1}, {"DG-SC386", 1}, {"DG-SC386A", 1}, {"WV-SW598", 1},
    {"WV-SW598J", 1}, {"WV-SC588", 1}, {"WV-NP502", 1}, {"WV-NW502S", 1}, {"DG-NP502", 1}, {"DG-NW502S", 1},
    {"WV-SW155", 1}, {"DG-SW155", 1}, {"WV-SW152", 1}, {"WV-SF135", 1}, {"DG-SF135", 1}, {"WV-SF132", 1},
    {"DG-SF132", 1}, {"WV-NS202", 1}, {"WV-NS202A", 1}, {"DG-NS202A", 1}, {"WV-NS954", 1}, {"WV-NW964", 1},
    {"DG-NS950", 1}, {"DG-NW960", 1}, {"WV-NW484", 1}, {"DG-NW484", 1},
    // Kind 2.
    {"WV-SFV631L", 2}, {"WV-SFN631L", 2}, {"WV-SFR631L", 2}, {"WV-SFV611L", 2}, {"WV-SFN611L", 2},
    {"WV-SFR611L", 2}, {"WV-SFV631LT", 2}, {"WV-SPN531", 2}, {"WV-SPN631", 2}, {"WV-SPN611", 2},
    {"WV-SFV310", 2}, {"WV-SFR310", 2}, {"WV-SP509", 2}, {"WV-SW559", 2}, {"DG-SP509", 2}, {"DG-SW559", 2},
    {"WV-SP508", 2}, {"WV-SW558", 2}, {"WV-SF549", 2}, {"WV-SF539", 2}, {"DG-SF539", 2}, {"WV-SF548", 2},
    {"WV-SF538", 2}, {"WV-SW158", 2}, {"WV-SF138", 2}, {"WV-SFV481", 2}, {"WV-SF438", 2}, {"WV-SF458", 2},
    {"WV-SFV781L", 2}, {"WV-SPV781L", 2},
    // Kind 3.
    {"WV-SC385", 3},
    // Kind 4.
    {"WV-SFV311", 4}, {"WV-SFN311", 4}, {"WV-SFN311L", 4}, {"WV-SFR311", 4}, {"WV-SFN310", 4},
};
static_assert(sizeof(kUpsideDownRows) / sizeof(kUpsideDownRows[0]) == 70, "70 upside-down rows");

const std::string kNoPath;

}  // namespace

const std::map<int, std::string>& RequestPathTable() {
    static const std::map<int, std::string> table = [] {
        std::map<int, std::string> t;
        for (const PathRow& row : kPathRows) t.emplace(row.id, row.path);
        return t;
    }();
    return table;
}

const std::string& RequestPathOf(int requestId) {
    const std::map<int, std::string>& table = RequestPathTable();
    std::map<int, std::string>::const_iterator it = table.find(requestId);
    return it == table.end() ? kNoPath : it->second;
}

std::string BuildRequestUrl(const CameraRequest& request) {
    std::string url = request.path.empty() ? RequestPathOf(request.requestId) : request.path;
    if (url.empty()) return url;
    if (!request.query.empty()) {
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += request.query;
    }
    return url;
}

void QueueRequest(int requestId, CameraRequestQueue& fifo) {
    fifo.push_back(CameraRequest(std::string(), 1, requestId, 0, 0, std::string(), std::string()));
}

void SplitString(const std::string& text, char delimiter, std::vector<std::string>& out) {
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter)) out.push_back(piece);
}

std::string PercentEncodeQueryValue(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == ':';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

const std::set<std::string>& LiveSizeJpegModels() {
    static const std::set<std::string> models(std::begin(kLiveSizeJpegModels), std::end(kLiveSizeJpegModels));
    return models;
}

const std::set<std::string>& CropStreamModels() {
    static const std::set<std::string> models(std::begin(kCropStreamModels), std::end(kCropStreamModels));
    return models;
}

const std::map<std::string, int>& ModelUpsideDownTable() {
    static const std::map<std::string, int> table = [] {
        std::map<std::string, int> t;
        for (const UpsideDownRow& row : kUpsideDownRows) t.emplace(row.model, row.kind);
        return t;
    }();
    return table;
}
