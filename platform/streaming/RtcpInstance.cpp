#include "platform/streaming/RtcpInstance.h"

#include <sys/random.h>
#include <unistd.h>

#include "platform/streaming/RtpSource.h"
#include "platform/streaming/StreamingEnvironment.h"
#include "platform/streaming/Transport.h"

namespace transport {
namespace {

uint32_t RandomWord() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
    // No entropy yet this early after boot: mix the clocks, good enough to tell receivers apart.
    uint64_t x = static_cast<uint64_t>(transport::MonoNanos()) ^ (static_cast<uint64_t>(transport::WallNanos()) << 1);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}

double RandomSpread() { return double(RandomWord()) / 4294967295.0; }

std::string DefaultCname() {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return "koridu@localhost";
    return std::string("koridu@") + host;
}

}  // namespace

TransportRTCPInstance* TransportRTCPInstance::createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                                        std::shared_ptr<SubsessionRecord> record,
                                                        TransportRTPSource* source, const std::string& cname) {
    return new TransportRTCPInstance(env, std::move(transport), std::move(record), source, cname);
}

TransportRTCPInstance::TransportRTCPInstance(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                             std::shared_ptr<SubsessionRecord> record, TransportRTPSource* source,
                                             const std::string& cname)
    : Medium(env),
      transport_(std::move(transport)),
      record_(std::move(record)),
      source_(source),
      cname_(cname.empty() ? DefaultCname() : cname),
      ssrc_(RandomWord()),
      alive_(std::make_shared<bool>(true)) {}

TransportRTCPInstance::~TransportRTCPInstance() {
    *alive_ = false;
    if (timerTask_) envir().taskScheduler().cancelDelayed(timerTask_);
    // Tell the server we are gone, as far as reports went out at all.
    if (sentAny_ && mayReport()) {
        RtcpBuilder b;
        b.AddReceiverReport(ssrc_, nullptr, 0);
        b.AddSdesCname(ssrc_, cname_);
        b.AddBye(ssrc_);
        Send(b);
    }
}

void TransportRTCPInstance::injectReport(const unsigned char* data, unsigned length, const AddrInfo& from) {
    if (!data || length == 0) return;
    ++stats_.compoundsReceived;
    RtcpCompound c;
    RtcpParseError err = ParseRtcpCompound(data, length, c);
    if (err != RtcpParseError::None) {
        if (stats_.malformed++ == 0)
            transport::Log(50, "RTCP: malformed packet of %u bytes from %s: %s (logged once)", length,
                           from.ToString().c_str(), RtcpParseErrorText(err));
    }
    const bool sourceStarted = source_ && source_->ReceiverStats().accepted > 0;
    bool firstSr = false;
    for (const RtcpSenderReport& sr : c.senderReports) {
        if (source_) {
            if (sourceStarted && sr.ssrc != source_->lastReceivedSSRC()) continue;
            source_->OnSenderReport(sr);
        }
        firstSr = firstSr || stats_.senderReports == 0;
        ++stats_.senderReports;
        lastSr_ = sr;
    }
    bool bye = false;
    for (uint32_t s : c.byeSsrcs)
        if (!sourceStarted || s == source_->lastReceivedSSRC()) bye = true;

    std::shared_ptr<bool> alive = alive_;
    // The first report answers the first sender report at once, so the server has its
    // round-trip figures without waiting for the timer.
    if (firstSr && reporting_ && !sentAny_ && mayReport()) sendReport();
    if (bye) {
        ++stats_.byesReceived;
        bye_ = true;
        transport::Log(25, "RTCP: server ended the stream (BYE)");
        if (byeHandler_) {
            std::function<void()> fn = byeHandler_;
            fn();
            if (!*alive) return;
        }
    }
}

bool TransportRTCPInstance::mayReport() const {
    if (!transport_ || !record_) return false;
    const bool overConnection = transport_->StreamOverTcp() || transport_->IsTunnel() || record_->streamUsingTcp;
    if (!overConnection) return true;
    if (!reportFlag_) return false;
    if (transport_->IsTunnel()) {
        std::shared_ptr<Options> options = transport_->GetOptions();
        std::string value;
        if (options && options->Find("post_receiver_reports", value) && value != "true") return false;
    }
    return true;
}

bool TransportRTCPInstance::sendReport() {
    RtcpBuilder b;
    RtcpReportBlock block;
    const bool haveBlock = source_ && source_->MakeReportBlock(block);
    b.AddReceiverReport(ssrc_, haveBlock ? &block : nullptr, haveBlock ? 1 : 0);
    b.AddSdesCname(ssrc_, cname_);
    if (!Send(b)) return false;
    sentAny_ = true;
    ++stats_.reportsSent;
    return true;
}

bool TransportRTCPInstance::Send(const RtcpBuilder& b) {
    if (!transport_ || !record_) return false;
    int n = transport_->SendSubsessionRtcp(*record_, b.Data(), static_cast<unsigned>(b.Size()));
    if (n > 0) return true;
    if (loggedRefusals_++ == 0) transport::Log(50, "RTCP: receiver report could not be sent (logged once)");
    return false;
}

void TransportRTCPInstance::startReporting() {
    if (reporting_) return;
    reporting_ = true;
    timer_.Start(transport::MonoNanos(), RandomSpread());
    ArmTimer();
}

void TransportRTCPInstance::ArmTimer() {
    if (timerTask_) envir().taskScheduler().cancelDelayed(timerTask_);
    int64_t due = timer_.NextDue();
    if (due < 0) return;
    int64_t delayMicros = (due - transport::MonoNanos() + 999) / 1000;
    if (delayMicros < 0) delayMicros = 0;
    timerTask_ = envir().taskScheduler().scheduleDelayed(delayMicros, [this] {
        timerTask_ = 0;
        OnTimer();
    });
}

void TransportRTCPInstance::OnTimer() {
    const int64_t now = transport::MonoNanos();
    if (timer_.Due(now)) {
        if (!(mayReport() && sendReport())) ++stats_.reportsNotSent;
        timer_.Sent(now, RandomSpread());
    }
    ArmTimer();
}

}  // namespace transport
