#pragma once
// RTCP of one receiving subsession: takes the server's compound packets (sender reports put the
// RTP source on the sender's clock; BYE ends the stream) and sends receiver reports with SDES
// CNAME, the first soon after the first sender report, then on the report timer.
//
// Where reports go: over UDP always (to the server's RTCP port). Over the RTSP connection
// (interleaved TCP or the tunnel) only while the report flag is set, and over a tunnel only when
// the option "post_receiver_reports" is not switched off.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/streaming/AddrInfo.h"
#include "platform/streaming/RtcpPacket.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/UsageEnvironment.h"

namespace transport {

class ITransport;
struct SubsessionRecord;
class TransportRTPSource;

struct RtcpInstanceStats {
    uint64_t compoundsReceived = 0;
    uint64_t malformed = 0;
    uint64_t senderReports = 0;    // sender reports of our source applied
    uint64_t reportsSent = 0;
    uint64_t reportsNotSent = 0;   // due, but the policy or the transport kept them back
    uint64_t byesReceived = 0;
};

class TransportRTCPInstance : public Medium {
public:
    // source may be null (then reports carry no report block and sender reports are only
    // counted). cname empty: "koridu@" and the host name.
    static TransportRTCPInstance* createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                            std::shared_ptr<SubsessionRecord> record, TransportRTPSource* source,
                                            const std::string& cname = std::string());

    // One RTCP compound packet from the server; from is its sender (unset for packets of the RTSP
    // connection or a tunnel).
    void injectReport(const unsigned char* data, unsigned length, const AddrInfo& from);

    // Reports over the RTSP connection (see above). Off until set.
    void setReceiverReportFlag(bool on) { reportFlag_ = on; }
    bool receiverReportFlag() const { return reportFlag_; }

    // Starts the report timer (idempotent). Reporting stops with the instance.
    void startReporting();
    // Builds and sends one receiver report with SDES now; false when it could not go out.
    bool sendReport();
    // Whether a report would go out now (transport, flag and options).
    bool mayReport() const;

    // Called once per BYE packet naming the source's SSRC (or any SSRC before the first packet).
    void setByeHandler(std::function<void()> fn) { byeHandler_ = std::move(fn); }
    bool byeReceived() const { return bye_; }

    uint32_t ssrc() const { return ssrc_; }
    const std::string& cname() const { return cname_; }
    const RtcpInstanceStats& Stats() const { return stats_; }
    // The last sender report of our source (valid when Stats().senderReports > 0).
    const RtcpSenderReport& lastSenderReport() const { return lastSr_; }

protected:
    TransportRTCPInstance(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                          std::shared_ptr<SubsessionRecord> record, TransportRTPSource* source,
                          const std::string& cname);
    ~TransportRTCPInstance() override;

private:
    void ArmTimer();
    void OnTimer();
    bool Send(const RtcpBuilder& builder);

    std::shared_ptr<ITransport> transport_;
    std::shared_ptr<SubsessionRecord> record_;
    TransportRTPSource* source_;
    std::string cname_;
    uint32_t ssrc_;
    bool reportFlag_ = false;
    bool reporting_ = false;
    bool bye_ = false;
    bool sentAny_ = false;
    RtcpReportTimer timer_;
    TaskScheduler::TaskId timerTask_ = 0;
    std::function<void()> byeHandler_;
    RtcpSenderReport lastSr_;
    RtcpInstanceStats stats_;
    unsigned loggedRefusals_ = 0;
    std::shared_ptr<bool> alive_;
};

}  // namespace transport
