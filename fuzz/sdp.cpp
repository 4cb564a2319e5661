// Session descriptions from a camera: parsing, every accessor, control URLs, parameter sets.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/streaming/Depacketizer.h"
#include "platform/streaming/SdpSession.h"
#include "platform/streaming/SpropParameterSets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    transport::SdpSession s;
    if (!s.Parse(reinterpret_cast<const char*>(data), size)) return 0;
    size_t sum = s.SessionUrl("rtsp://127.0.0.1/live").size() + s.SessionName().size();
    for (const transport::SdpMedia& m : s.Media()) {
        sum += s.MediaUrl(m, "rtsp://127.0.0.1/live/").size();
        sum += m.CodecName().size() + m.ClockRate() + m.Channels() + size_t(m.PayloadType());
        for (const char* key : {"sprop-parameter-sets", "sprop-vps", "sprop-sps", "sprop-pps"})
            for (const auto& unit : parseSPropParameterSets(m.attrVal_str(key))) sum += unit.size();
        sum += std::string(m.fmtp_config()).size();
        sum += m.FmtpUnsigned("sprop-max-don-diff", 0);
        double npt = m.RangeStart() + m.RangeEnd();
        sum += npt > 0 ? 1 : 0;
        auto d = transport::CreateDepacketizer(m.CodecName(), &m);
        sum += d ? 1 : 0;
    }
    return sum == 0xFFFFFFFF ? 1 : 0;
}
