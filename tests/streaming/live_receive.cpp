// A receiver on the streaming layer alone: plays one RTSP URL to its end (or for a given time)
// and prints what each subsession delivered. Video is written as Annex B to PREFIX.h264 or
// PREFIX.h265.
//
//   streaming_live_receive URL [--udp] [--report-flag] [--seconds N] [--out PREFIX] [--clock-offset S]
//
// One line per subsession:
//   TRACK <medium> <codec> frames <n> bytes <n> truncated <n> lost <n> on-our-clock <n>
//         on-senders-clock <n> sender-reports <n> receiver-reports <n> rtcp-ssrc <n> bye <0|1>
// Exit status 0 when the session played without error.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "LiveReceiver.h"

int main(int argc, char** argv) {
    std::string url, out;
    bool tcp = true, reportFlag = false;
    int seconds = 30;
    int64_t offset = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--udp") {
            tcp = false;
        } else if (a == "--report-flag") {
            reportFlag = true;
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--clock-offset" && i + 1 < argc) {
            offset = strtoll(argv[++i], nullptr, 10);
        } else if (url.empty() && a.compare(0, 2, "--") != 0) {
            url = a;
        } else {
            fprintf(stderr, "usage: %s URL [--udp] [--report-flag] [--seconds N] [--out PREFIX] [--clock-offset S]\n",
                    argv[0]);
            return 2;
        }
    }
    if (url.empty() || seconds < 1) {
        fprintf(stderr, "usage: %s URL [--udp] [--report-flag] [--seconds N] [--out PREFIX]\n", argv[0]);
        return 2;
    }

    livetest::OffsetClock clock(offset * 1000000000LL);
    ipcam::SetClockSource(&clock);
    FdSetTaskScheduler* scheduler = FdSetTaskScheduler::createNew();
    int status = 0;
    {
        livetest::LiveReceiver r(*scheduler, clock, url, tcp, reportFlag);
        r.Start();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!r.Done() && std::chrono::steady_clock::now() < end) {
            r.Poll();
            scheduler->runOnce(20000);
        }
        if (!r.Error().empty()) {
            fprintf(stderr, "ERROR %s\n", r.Error().c_str());
            status = 1;
        }
        for (auto& t : r.Tracks()) {
            auto* rtcp = t->sub->rtcpInstance();
            printf("TRACK %s %s frames %" PRIu64 " bytes %" PRIu64 " truncated %" PRIu64 " lost %" PRIu64
                   " on-our-clock %" PRIu64 " on-senders-clock %" PRIu64 " sender-reports %" PRIu64
                   " receiver-reports %" PRIu64 " rtcp-ssrc %u bye %d\n",
                   t->medium.c_str(), t->codec.c_str(), t->frames, t->bytes, t->truncated,
                   t->sub->rtpSource()->ReceiverStats().lost, t->unsyncedFrames, t->syncedFrames,
                   rtcp->Stats().senderReports, rtcp->Stats().reportsSent, rtcp->ssrc(), t->sub->byeReceived() ? 1 : 0);
            if (!out.empty() && t->medium == "video") {
                std::ofstream f(out + "." + (t->codec == "H265" ? "h265" : "h264"), std::ios::binary);
                f.write(t->annexB.data(), static_cast<std::streamsize>(t->annexB.size()));
            }
        }
        fflush(stdout);
        r.Close();
        for (int i = 0; i < 3; ++i) scheduler->runOnce(20000);
    }
    delete scheduler;
    ipcam::SetClockSource(nullptr);
    return status;
}
