/*
 * Takes a described session from its subsessions to running media: it classifies each subsession,
 * gives the chosen ones a payload handler, sends one SETUP per call, then starts the reads and
 * sends PLAY. The choices, handlers, buffers and clock settings live in the session object, which
 * the frame call-backs share. Each call-back puts the payload's time on the session's clock,
 * passes the data on, and then asks the source for the next payload, so every medium runs as a
 * chain of single reads. A buffer that proved too small is enlarged between two reads, after its
 * content has been used.
 */
#include "rtsp/RtspSubsessions.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/Clock.h"
#include "core/Log.h"
#include "core/TimeUtil.h"
#include "platform/ptypes/ptime.h"
#include "rtsp/AudioPacketHandlers.h"
#include "rtsp/H264PacketHandler.h"
#include "rtsp/H265PacketHandler.h"
#include "rtsp/JpegPacketHandler.h"
#include "rtsp/Mpeg4PacketHandler.h"
#include "rtsp/PcmMuLawAudioPacketHandler.h"
#include "rtsp/RtspCommandHandler.h"
#include "rtsp/RtspTables.h"

namespace {

// A null subsession, or one without a medium name, matches nothing. The comparison is exact,
// including case.
bool MediumIs(const MediaSubsession* s, const std::string& name) {
    return s && s->mediumName() && name == s->mediumName();
}

// The layer's sources end without telling the session anything it acts on.
void OnSourceClosed(void*) {}

// Division in C++ rounds toward zero, so a negative remainder is moved up by one second to keep
// tv_usec in 0 to 999000. For example, -1500 ms gives -1 and -500, which become tv_sec -2 and
// tv_usec 500000.
struct timeval FromUnixMillis(int64_t ms) {
    struct timeval t {};
    int64_t seconds = ms / 1000;
    int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    t.tv_sec = seconds;
    t.tv_usec = rest * 1000;
    return t;
}

}  // namespace

bool IsVideoSubsession(const MediaSubsession* s) { return MediumIs(s, rtspnames::kMediumVideo); }
bool IsAudioSubsession(const MediaSubsession* s) { return MediumIs(s, rtspnames::kMediumAudio); }
bool IsBackchannelSubsession(const MediaSubsession* s) { return MediumIs(s, rtspnames::kMediumBackchannel); }
// Metadata is recognised under either of two medium names; whether its encoding is usable is a
// separate question, answered by IsMetadataCodec.
bool IsMetadataSubsession(const MediaSubsession* s) {
    return MediumIs(s, rtspnames::kMediumMetadata) || MediumIs(s, rtspnames::kMediumApplication);
}

// Being in the list is not enough: the list can name encodings that CreatePacketHandler has no
// handler for, so the four it can serve are tested by name as well. Extend both places together
// when a codec is added.
bool IsSupportedVideoCodec(const std::string& name) {
    if (!rtspnames::InList(rtspnames::VideoEncodings(), name)) return false;
    return name == rtspnames::kH265 || name == rtspnames::kH264 || name == rtspnames::kMp4vEs ||
           name == rtspnames::kJpeg;
}

bool IsSupportedAudioCodec(const std::string& name) { return rtspnames::InList(rtspnames::AudioEncodings(), name); }

bool IsMetadataCodec(const std::string& name) { return rtspnames::InList(rtspnames::MetadataEncodings(), name); }

std::string VideoBufferNoticeText(int width, int height, unsigned size) {
    return "Using " + std::to_string(width) + "x" + std::to_string(height) + ", Video buffer initial size set to " +
           std::to_string(size);
}

// received is what fitted and missing is what was cut off. The sum is made in 64 bits so that two
// large 32-bit counts cannot wrap: 1000 and 200 give "1200 byte frame exceeded max of 1000 By 200
// Bytes".
std::string BufferGrownNoticeText(unsigned received, unsigned missing) {
    const uint64_t full = static_cast<uint64_t>(received) + missing;
    return std::to_string(full) + " byte frame exceeded max of " + std::to_string(received) + " By " +
           std::to_string(missing) + " Bytes, Buffer Increased.";
}

// ---- payload handlers ----

MediaSessionPacketHandler* TarvoRtspCommandHandler::CreatePacketHandler(transport::TransportMediaSubsession* s) {
    // The caller owns the returned handler. Each handler is bound to one of this object's own
    // buffers, the same one the matching frame call-back reads into, so it must not outlive the
    // session object. A missing codec name counts as empty.
    if (!s) return nullptr;
    const std::string name = s->codecName() ? s->codecName() : "";
    if (rtspnames::InList(rtspnames::VideoEncodings(), name)) {
        if (name == rtspnames::kH264) {
            H264PacketHandler* h = new H264PacketHandler(&videoBuffer);
            // The video handlers for H.264, H.265 and MPEG-4 share this one buffer for user data;
            // ClientDataProc hands its content on when the handler raises userDataReady.
            h->userDataBuffer = &userDataBuffer;
            // The parameter sets in the session description reach the handler before the first
            // payload does. The attribute is optional, so an absent or empty one is skipped.
            const char* sprop = s->attrVal_str("sprop-parameter-sets");
            if (sprop && *sprop) h->SetSpropParameterSets(sprop, std::strlen(sprop));
            return h;
        }
        if (name == rtspnames::kH265) {
            ipcam::H265PacketHandler* h = new ipcam::H265PacketHandler(&videoBuffer);
            h->userDataBuffer = &userDataBuffer;
            // H.265 describes its three kinds of parameter set in separate attributes. Each is
            // passed on by itself, so one that is missing does not hold back the others.
            for (const char* attribute : {"sprop-vps", "sprop-sps", "sprop-pps"}) {
                const char* sprop = s->attrVal_str(attribute);
                if (sprop && *sprop) h->SetSpropParameterSets(sprop, std::strlen(sprop));
            }
            return h;
        }
        if (name == rtspnames::kMp4vEs) {
            Mpeg4PacketHandler* h = new Mpeg4PacketHandler(&videoBuffer);
            h->userDataBuffer = &userDataBuffer;
            const char* config = s->fmtp_config();
            if (config && *config) h->SetConfig(config, static_cast<uint32_t>(std::strlen(config)));
            return h;
        }
        if (name == rtspnames::kJpeg) return new JpegPacketHandler(&videoBuffer);
        // H.263 has no handler.
        return nullptr;
    }
    if (rtspnames::InList(rtspnames::AudioEncodings(), name)) {
        // One class serves both G.711 laws; the second argument is true for A-law and false for
        // mu-law.
        if (name == rtspnames::kPcmu) return new PcmMuLawAudioPacketHandler(&audioBuffer, false);
        if (name == rtspnames::kPcma) return new PcmMuLawAudioPacketHandler(&audioBuffer, true);
        if (name == rtspnames::kL16) return new L16AudioPacketHandler(&audioBuffer);
        if (name == rtspnames::kG726_32) return new G726_32AudioPacketHandler(&audioBuffer);
        if (name == rtspnames::kMpeg4Generic) return new AACAudioPacketHandler(&audioBuffer);
        return nullptr;
    }
    if (rtspnames::InList(rtspnames::MetadataEncodings(), name)) return new MetadataPacketHandler(&metadataBuffer);
    return nullptr;
}

// ---- set-up ----

namespace {

std::string NoteText(const char* prefix, const std::string& codec, const std::string& path) {
    return std::string(prefix) + codec + " control path: " + path + "\n";
}

// formatChanged is 1 after this call whether or not the name differs, so a fresh handler starts
// with its format marked as new.
void TakeCodecName(MediaSessionPacketHandler* h, const std::string& codec) {
    if (h->codecName != codec) {
        h->codecName = codec;
        h->formatChanged = 1;
    }
    h->formatChanged = 1;
}

}  // namespace

// The iterator keeps its place between calls. A call passes over unwanted subsessions, sends at
// most one SETUP and returns; the next call goes on with the following subsession. Once the
// iterator is exhausted, the same function starts the reads and sends PLAY, so it must not be
// called again before the pending reply is in.
void TarvoRtspCommandHandler::HandleRtspSetupState(TarvoRtspCommandHandler* h) {
    if (!h || !h->client || !h->subsessionIterator) return;
    while (transport::TransportMediaSubsession* sub = h->subsessionIterator->next()) {
        if (!h->AcceptSubsession(sub)) continue;
        const std::string codec = sub->codecName() ? sub->codecName() : "";
        const std::string path = sub->controlPath() ? sub->controlPath() : "";
        const bool usableVideo = IsVideoSubsession(sub) && IsSupportedVideoCodec(codec);
        const bool audio = IsAudioSubsession(sub);
        const bool metadata = IsMetadataSubsession(sub);
        const bool backchannel = IsBackchannelSubsession(sub);

        // These notes are made before any selection, so they also name subsessions that are not
        // set up in the end. The codec must be added here, ahead of the test on streamSelect,
        // because the list's size serves as the one-based index of the current video subsession.
        if (usableVideo) {
            h->messages.push_back(NoteText("found video media session codec: ", codec, path));
            h->videoCodecs.push_back(codec);
        } else if (audio && h->audioEnabled && IsSupportedAudioCodec(codec)) {
            h->messages.push_back(NoteText("found audio media session found codec: ", codec, path));
        } else if (metadata && IsMetadataCodec(codec)) {
            h->messages.push_back(NoteText("found metadata media session found codec: ", codec, path));
        } else if (backchannel && h->backchannelEnabled && IsSupportedAudioCodec(codec)) {
            h->messages.push_back(NoteText("found backchannel audio media session found codec: ", codec, path));
        }

        if (usableVideo) {
            // One video subsession is received per session. Later ones are still noted and counted
            // above but get no SETUP.
            if (h->videoSetUp) continue;
            // The track number must match the whole control path, such as "track2", while the
            // track ID may stand anywhere in it. A track number of 1 or more puts the track ID out
            // of use.
            const bool byTrack = h->trackSelect >= 1 && path == "track" + std::to_string(h->trackSelect);
            const bool byTrackId = h->trackSelect < 1 && !h->trackIdSelect.empty() &&
                                   path.find("trackID=" + h->trackIdSelect) != std::string::npos;
            // With streamSelect 2, the first usable video subsession makes the list size 1 and is
            // passed over; the second makes it 2 and is taken. Refused subsessions and unsupported
            // codecs are not counted.
            const bool byStream =
                h->streamSelect >= 1 && static_cast<int64_t>(h->videoCodecs.size()) == h->streamSelect;
            // With no selector set, the first usable video subsession wins. Otherwise one matching
            // selector is enough, so a stream index and a track number set together act as
            // alternatives, not as a joint condition.
            const bool noSelector = h->streamSelect < 1 && h->trackSelect < 1 && h->trackIdSelect.empty();
            if (!byTrack && !byTrackId && !byStream && !noSelector) continue;
            std::string reason;
            if (byStream)
                reason = "stream index override index: " + std::to_string(h->streamSelect) + " ";
            else if (byTrack)
                reason = "track index override track: " + std::to_string(h->trackSelect) + " ";
            else if (byTrackId)
                reason = "trackID override: " + h->trackIdSelect + " ";
            h->messages.push_back(reason + NoteText("setup video media session codec: ", codec, path));
            h->videoSubsession = sub;
            h->videoSetUp = true;
            h->videoHandler = h->CreatePacketHandler(sub);
            if (h->videoHandler) h->videoHandler->logSubject = h->StreamLogSubject();
            if (VideoMediaSessionPacketHandler* v = AsVideoHandler(h->videoHandler)) {
                TakeCodecName(v, codec);
                int32_t width = h->GetWidth();
                int32_t height = h->GetHeight();
                // The derived class may not know the picture size yet. Full HD is then assumed, so
                // the buffer still gets a workable starting size, and a larger payload makes it
                // grow later.
                if (width <= 0 || height <= 0) {
                    width = 1920;
                    height = 1080;
                }
                // This only settles the size; the memory is requested once all SETUPs are done.
                // The notice takes the place of any earlier result, and a failure just below would
                // replace the notice in turn.
                h->videoBufferSize = v->OutputBufferSize(width, height);
                FormatRtspError(h->result, kRtspNoticeBufferSize, "HandleRtspSetupState",
                                VideoBufferNoticeText(width, height, h->videoBufferSize));
            }
            // The subsession has to be initialised before its SETUP is sent, since that creates
            // the receiving side the request describes. On failure videoSetUp is taken back, so a
            // later video subsession that passes the selectors can still be tried.
            if (!sub->initiate(-1)) {
                // Without its handler nothing waits for a key frame that can never come.
                h->videoSubsession = nullptr;
                if (h->videoHandler) {
                    h->videoHandler->Reset();
                    delete h->videoHandler;
                    h->videoHandler = nullptr;
                }
                h->videoSetUp = false;
                FormatRtspError(h->result, kRtspSetupFailed, "RTSP AFTER SETUP", "Failed to initialize Video Subsession");
                continue;
            }
        } else if (audio && h->audioEnabled && !h->audioSetUp && !h->audioFailed) {
            h->audioSubsession = sub;
            h->audioSetUp = true;
            h->messages.push_back(NoteText("setup audio media session codec: ", codec, path));
            // A modest first size: a payload larger than 1024 bytes arrives cut and is lost, and
            // ClientAudioDataProc then grows the buffer to the full length for those that follow.
            h->audioBuffer.Grow(1024);
            h->audioHandler = h->CreatePacketHandler(sub);
            if (h->audioHandler) h->audioHandler->logSubject = h->StreamLogSubject();
            if (h->audioHandler) {
                TakeCodecName(h->audioHandler, codec);
                if (AudioMediaSessionPacketHandler* a = AsAudioHandler(h->audioHandler)) {
                    const int32_t rate = static_cast<int32_t>(sub->rtpTimestampFrequency());
                    if (rate != a->sampleRate) {
                        a->sampleRate = rate;
                        a->formatChanged = 1;
                    }
                    // A channel count of 0 is treated as mono, so the handler does not work with
                    // zero channels.
                    a->channels = sub->numChannels() ? static_cast<int32_t>(sub->numChannels()) : 1;
                }
            }
            if (!sub->initiate(-1)) {
                // Unlike video, audio gets one attempt: audioSetUp stays true and audioFailed is
                // set, so later audio subsessions are passed over. The loop goes on, and the other
                // media are still set up.
                h->audioFailed = true;
                h->audioSubsession = nullptr;
                if (h->audioHandler) {
                    h->audioHandler->Reset();
                    delete h->audioHandler;
                    h->audioHandler = nullptr;
                }
                FormatRtspError(h->result, kRtspSetupFailed, "RTSP AFTER SETUP", "Failed to initialize Audio Subsession");
                continue;
            }
        } else if (metadata && !h->metadataSetUp && !h->metadataFailed) {
            h->metadataSubsession = sub;
            h->metadataSetUp = true;
            h->messages.push_back(NoteText("setup metadata media session codec: ", codec, path));
            h->metadataBuffer.Grow(8192);
            h->metadataHandler = h->CreatePacketHandler(sub);
            if (h->metadataHandler) h->metadataHandler->logSubject = h->StreamLogSubject();
            if (h->metadataHandler) h->metadataHandler->codecName = codec;
            if (!sub->initiate(-1)) {
                // As with audio, a failure ends the attempts for this medium and leaves the rest
                // of the session to proceed.
                h->metadataFailed = true;
                h->metadataSubsession = nullptr;
                if (h->metadataHandler) {
                    h->metadataHandler->Reset();
                    delete h->metadataHandler;
                    h->metadataHandler = nullptr;
                }
                FormatRtspError(h->result, kRtspSetupFailed, "RTSP AFTER SETUP",
                                "Failed to initialize MetaData Subsession");
                continue;
            }
        } else {
            // Everything else is passed over, the back-channel included: no operation enables
            // it, and its source is not part of this build.
            continue;
        }

        // Without a transport object the request is made for delivery that does not run over TCP.
        const bool overTcp = h->transport && h->transport->StreamOverTcp();
        if (!h->client->sendSetupCommand(sub->Record(), &OnSetupResponse, false, overTcp, false, h->rateControl == 1,
                                         nullptr)) {
            // No reply would ever come; the owner's supervision acts on the error.
            FormatRtspError(h->result, transport::kResultSendFailed, "RTSP SETUP",
                            h->environment ? h->environment->lastError() : std::string());
            return;
        }
        // The state changes only after the request has gone out. Returning here leaves the
        // remaining subsessions to the next call, which keeps the SETUP requests strictly one
        // after another.
        h->SetState(RtspSessionState::kSetupSent);
        return;
    }

    // Every subsession has had its SETUP: start reading, then PLAY.
    for (transport::TransportMediaSubsession* sub : {h->videoSubsession, h->audioSubsession, h->metadataSubsession})
        if (sub) sub->setByeHandler([h] { h->OnSubsessionBye(); });
    // The override can only switch the flag on: with it unset, a tunnel still gets true and other
    // transports get false.
    const bool tunnel = h->transport && h->transport->IsTunnel();
    const bool reportFlag = h->receiverReportOverride ? true : tunnel;
    // Reads are queued before PLAY is sent, so the first payloads already find a buffer waiting.
    if (h->videoSubsession && h->videoHandler) {
        uint32_t granted = 0;
        // The read is limited to the size actually granted, which may differ from the one asked
        // for. If nothing is granted, the video source is neither registered nor read.
        uint8_t* buffer = h->videoBuffer.GetBuffer(h->videoBufferSize, granted);
        if (h->videoSubsession->rtcpInstance()) h->videoSubsession->setReceiverReportFlag(reportFlag);
        if (granted != 0 && buffer) {
            FramedSource* source = h->videoSubsession->readSource();
            // The function is installed before the first read, so that extension data of the first
            // packets is not missed. It holds a bare pointer to the session object, which must
            // outlive the source's use of it.
            if (h->rtpExtensionEnabled && source)
                source->setExtensionDataFunc([h](const unsigned char* data, unsigned length, uint16_t profile) {
                    return h->OnRtpExtension(data, length, profile);
                });
            // A failed registration is logged and nothing more: the read is still requested and
            // PLAY still goes out, so one medium does not stop the others.
            if (!h->videoSubsession->Register())
                LogMessage(50, "RTSP session %d/%d/%d: video subsession cannot be received", h->deviceNumber,
                           h->inputIndex, h->streamIndex);
            if (source) source->getNextFrame(buffer, granted, &ClientDataProc, h, &OnSourceClosed, h);
        }
    }
    if (h->audioSubsession) {
        if (h->audioSubsession->rtcpInstance()) h->audioSubsession->setReceiverReportFlag(reportFlag);
        if (!h->audioSubsession->Register())
            LogMessage(50, "RTSP session %d/%d/%d: audio subsession cannot be received", h->deviceNumber,
                       h->inputIndex, h->streamIndex);
        FramedSource* source = h->audioSubsession->readSource();
        if (source && h->audioBuffer.Data())
            source->getNextFrame(h->audioBuffer.Data(), h->audioBuffer.Capacity(), &ClientAudioDataProc, h,
                                 &OnSourceClosed, h);
    }
    if (h->metadataSubsession) {
        if (h->metadataSubsession->rtcpInstance()) h->metadataSubsession->setReceiverReportFlag(reportFlag);
        if (!h->metadataSubsession->Register())
            LogMessage(50, "RTSP session %d/%d/%d: metadata subsession cannot be received", h->deviceNumber,
                       h->inputIndex, h->streamIndex);
        FramedSource* source = h->metadataSubsession->readSource();
        if (source && h->metadataBuffer.Data())
            source->getNextFrame(h->metadataBuffer.Data(), h->metadataBuffer.Capacity(), &ClientMetaDataProc, h,
                                 &OnSourceClosed, h);
    }
    h->SendPlay();
}

std::string TarvoRtspCommandHandler::StreamLogSubject() const {
    return std::to_string(deviceNumber) + "/" + std::to_string(inputIndex) + "/" + std::to_string(streamIndex);
}

void TarvoRtspCommandHandler::OnSubsessionBye() {
    // any stays false when no subsession is held, so an empty session is not taken for an ended
    // stream. With video and audio received, a BYE on video alone returns at the audio test; the
    // BYE on audio then completes the set.
    bool any = false;
    for (transport::TransportMediaSubsession* sub : {videoSubsession, audioSubsession, metadataSubsession}) {
        if (!sub) continue;
        if (!sub->byeReceived()) return;
        any = true;
    }
    // One medium ending (audio only, say) leaves the others running.
    if (any) streamEnded = true;
}

void TarvoRtspCommandHandler::SendPlay() {
    if (!client || !session) return;
    // A start or end of 0 means no limit and is passed as null. The formatted strings are kept in
    // locals because the command is given pointers into them, which must stay valid during the
    // call.
    const std::string start = playStart != 0 ? FormatIsoTime(playStart * 1000000000LL) : std::string();
    const std::string end = playEnd != 0 ? FormatIsoTime(playEnd * 1000000000LL) : std::string();
    client->sendPlayCommand(std::string(), &OnPlayResponse, start.empty() ? nullptr : start.c_str(),
                            end.empty() ? nullptr : end.c_str(), scale, speed, rateControl == 1, nullptr);
    // The state is entered on sending, not on the reply, so frames that arrive ahead of the PLAY
    // reply are already handed on.
    SetState(RtspSessionState::kPlaying);
}

void TarvoRtspCommandHandler::OnBackchannelPlayingEnded(void* clientData) {
    TarvoRtspCommandHandler* h = static_cast<TarvoRtspCommandHandler*>(clientData);
    if (h) h->OnTransportError(0, "Audio out ended");
}

// ---- presentation times ----

void TarvoRtspCommandHandler::RebasePresentationTime(RtspFirstTime& first, struct timeval& time, bool synchronized,
                                                     double normalPlayTime) {
    // A time of zero stands for "not yet known", so the first payload's time is kept, also as
    // seconds: 10 s and 500000 us become 10.5.
    if (first.time.tv_sec == 0 && first.time.tv_usec == 0) {
        first.time = time;
        first.seconds = static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1000000.0;
    }
    if (!synchronized) return;
    // Once synchronised, a time that falls in an earlier second than the first one is rebuilt from
    // the play position. With a first time of 1000.25 s and a position of 2.5 s, the sum 1002.75
    // gives tv_sec 1002 and tv_usec 750000. A step back within the same second is left as it is,
    // and a position of 0 counts as unknown.
    if (normalPlayTime != 0 && time.tv_sec < first.time.tv_sec) {
        const double v = normalPlayTime + first.seconds;
        const double whole = std::trunc(v);
        time.tv_sec = static_cast<int64_t>(whole);
        time.tv_usec = static_cast<int64_t>((v - whole) * 1000000.0);
    }
    // Both flags belong to the whole session, so the first medium to be synchronised switches the
    // clock for all of them.
    if (rtcpPending) {
        // From now on the camera's clock is used.
        rtcpPending = false;
        useLocalClock = false;
    }
}

int64_t TarvoRtspCommandHandler::AdjustPresentationTime(struct timeval& time) {
    const int64_t now = pt::now(true);
    int64_t r;
    // Three modes: the local clock ignores the received time, a trusted camera time is used as it
    // is, and otherwise the camera's time is shifted by an offset that keeps it near the local
    // clock.
    if (useLocalClock) {
        r = now;
    } else {
        const int64_t c = pt::utodatetime(static_cast<int64_t>(time.tv_sec)) + static_cast<int64_t>(time.tv_usec) / 1000;
        if (trustCameraTime) {
            r = c;
        } else {
            const int64_t a = c + clockOffset;
            const int64_t d = now - a;
            // While the shifted time stays within 60999 ms of now, the offset is kept and frames
            // retain the camera's spacing. A camera 7200000 ms behind exceeds that, so the offset
            // becomes 7200000 and this frame gets the current time; a frame stamped 40 ms later
            // then comes out 40 ms later. The offset is shared by video, audio and metadata, so a
            // new one moves them together.
            if (d > 60999 || d < -60999 || time.tv_sec == 0) {
                clockOffset = now - c;
                r = now;
            } else {
                r = a;
            }
        }
    }
    // The caller's time is rewritten to match the result, in whole milliseconds: 123456 us comes
    // back as 123000.
    time = FromUnixMillis(r - pt::unix_epoch_datetime);
    return r;
}

// ---- frame call-backs ----

void TarvoRtspCommandHandler::DropCutPayload(const char* medium, unsigned frameSize, unsigned truncated) {
    // This only reports the cut; the callers do the dropping. The flag is shared by all media, so
    // while it is set a cut in another medium is not logged either.
    if (cutPayloadLogged_) return;
    cutPayloadLogged_ = true;
    LogMessage(50, "RTSP session %d/%d/%d: %s payload of %llu bytes arrived cut to %u; its frame is dropped",
               deviceNumber, inputIndex, streamIndex, medium,
               static_cast<unsigned long long>(static_cast<uint64_t>(frameSize) + truncated), frameSize);
}

void TarvoRtspCommandHandler::NoteBufferGrown(MediaBuffer& buffer, const char* context, unsigned frameSize,
                                              unsigned truncated) {
    // The new size covers the whole payload, held at the 32-bit maximum: 8192 bytes received and
    // 1808 missing ask for 10000. Call this once the buffer's content has been used and before the
    // next read is requested.
    const uint64_t full = static_cast<uint64_t>(frameSize) + truncated;
    buffer.Grow(full > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(full));
    FormatRtspError(result, kRtspNoticeBufferGrown, context, BufferGrownNoticeText(frameSize, truncated));
}

void TarvoRtspCommandHandler::ClientDataProc(void* clientData, unsigned frameSize, unsigned truncated,
                                             struct timeval presentationTime, unsigned,
                                             struct timeval secondTime, ext::FrameFlags flags) {
    TarvoRtspCommandHandler* h = static_cast<TarvoRtspCommandHandler*>(clientData);
    // Returning here requests no further read, so the chain of video reads ends.
    if (!h || !h->videoHandler || !h->videoSubsession) return;
    VideoMediaSessionPacketHandler* v = AsVideoHandler(h->videoHandler);
    if (!v) return;

    // The time as received is kept apart, because the working copy is changed twice below and
    // OnVideoFrameTime needs the original.
    const struct timeval received = presentationTime;
    struct timeval t = presentationTime;
    const bool synced = h->videoSubsession->hasBeenSynchronizedUsingRTCP();
    // This comes before AdjustPresentationTime because it can switch the session from the local
    // clock to the camera's, which then already applies to this payload.
    h->RebasePresentationTime(h->firstVideoTime, t, synced, synced ? h->videoSubsession->getNormalPlayTime(t) : 0);
    // The code is taken before the payload is handled, so a finished frame goes out with the code
    // the handler had until then. Audio takes it afterwards.
    const int32_t code = v->GetStreamCode();
    const int64_t r = h->AdjustPresentationTime(t);

    bool delivered = false;
    if (frameSize == 0) {
        FormatRtspError(h->result, kRtspNoticeEmptyFrame, "ClientDataProc", "No bytes in frame");
    } else {
        const uint64_t unixMillis = static_cast<uint64_t>(r - pt::unix_epoch_datetime);
        // The size of a finished frame, or 0 while there is none to deliver.
        uint32_t n;
        if (truncated > 0) {
            // A cut unit never reaches the handler; the picture it belongs to is dropped.
            h->DropCutPayload("video", frameSize, truncated);
            n = v->DropPicture(frameSize, unixMillis);
        } else {
            n = v->HandleFrame(frameSize, unixMillis);
        }
        // Frames before the first key frame are held back, as are those without a stream code. The
        // time comes from the handler, not from this payload, since the handler keeps the finished
        // frame's own timestamp.
        if (n != 0 && code != 0 && v->keyFrameSeen) {
            const struct timeval frameTime = FromUnixMillis(static_cast<int64_t>(v->Timestamp()));
            if (h->state == RtspSessionState::kPlaying) h->OnVideoFrame(n, v->FrameType(), code, 0, frameTime);
            // A second time below one second counts as not supplied. This call does not depend on
            // the session state, unlike the one above.
            if (secondTime.tv_sec >= 1) h->OnVideoFrameTime(received, secondTime, flags);
            delivered = true;
        }
    }
    // User data waits while a frame is delivered: the flag stays set for a later payload that
    // delivers none. The order of the tests also matters, because after a delivery the call-back
    // may have ended the session and v must not be used.
    if (!delivered && v == h->videoHandler && v->userDataReady) {
        const uint32_t cap = h->userDataBuffer.Capacity();
        h->OnUserData(h->userDataBuffer.Data(), frameSize < cap ? frameSize : cap, t);
        v->userDataReady = 0;
    }
    if (truncated > 0) h->NoteBufferGrown(h->videoBuffer, "ClientDataProc", frameSize, truncated);

    // The derived class may have ended the session from its call-back.
    if (!h->videoSubsession || !h->videoHandler) return;
    // Data and capacity are fetched again for each read, because the buffer may just have been
    // enlarged.
    FramedSource* source = h->videoSubsession->readSource();
    if (source && h->videoBuffer.Data())
        source->getNextFrame(h->videoBuffer.Data(), h->videoBuffer.Capacity(), &ClientDataProc, h, &OnSourceClosed, h);
    // Video passes true here and audio passes false; metadata payloads do not drive the
    // keep-alive.
    h->KeepAliveFromFrame(true);
}

void TarvoRtspCommandHandler::ClientAudioDataProc(void* clientData, unsigned frameSize, unsigned truncated,
                                                  struct timeval presentationTime, unsigned, struct timeval,
                                                  ext::FrameFlags) {
    TarvoRtspCommandHandler* h = static_cast<TarvoRtspCommandHandler*>(clientData);
    if (!h || !h->audioSubsession || !h->audioHandler) return;
    const VideoMediaSessionPacketHandler* v = AsVideoHandler(h->videoHandler);
    // Audio waits for the first key frame so that it does not run ahead of the picture. In a
    // session without a video handler the gate is open from the start. Payloads held back here do
    // not set the first audio time.
    const bool gateOpen = !v || v->keyFrameSeen;
    if (gateOpen) {
        struct timeval t = presentationTime;
        const bool synced = h->audioSubsession->hasBeenSynchronizedUsingRTCP();
        h->RebasePresentationTime(h->firstAudioTime, t, synced,
                                  synced ? h->audioSubsession->getNormalPlayTime(t) : 0);
        h->AdjustPresentationTime(t);
        if (truncated > 0) {
            h->DropCutPayload("audio", frameSize, truncated);
        } else {
            const uint32_t n = h->audioHandler->HandleFrame(frameSize, 0);
            // The audio handler is given no time; the frame goes out with the adjusted time of
            // this payload.
            const int32_t code = h->audioHandler->GetStreamCode();
            if (n != 0 && code != 0 && h->state == RtspSessionState::kPlaying) h->OnAudioFrame(n, code, t);
        }
    }
    // The buffer grows even while the gate is closed, so it already has the needed size when audio
    // starts to be delivered.
    if (truncated > 0) h->NoteBufferGrown(h->audioBuffer, "ClientAudioDataProc", frameSize, truncated);

    if (!h->audioSubsession || !h->audioHandler) return;
    FramedSource* source = h->audioSubsession->readSource();
    if (source && h->audioBuffer.Data())
        source->getNextFrame(h->audioBuffer.Data(), h->audioBuffer.Capacity(), &ClientAudioDataProc, h,
                             &OnSourceClosed, h);
    h->KeepAliveFromFrame(false);
}

void TarvoRtspCommandHandler::ClientMetaDataProc(void* clientData, unsigned frameSize, unsigned truncated,
                                                 struct timeval presentationTime, unsigned, struct timeval,
                                                 ext::FrameFlags) {
    TarvoRtspCommandHandler* h = static_cast<TarvoRtspCommandHandler*>(clientData);
    if (!h) return;
    const VideoMediaSessionPacketHandler* v = AsVideoHandler(h->videoHandler);
    const bool gateOpen = !v || v->keyFrameSeen;
    struct timeval t = presentationTime;
    // Times are processed before the gate is tested, so the first metadata time and the shared
    // clock settings can come from a document that is itself held back.
    if (h->metadataSubsession) {
        const bool synced = h->metadataSubsession->hasBeenSynchronizedUsingRTCP();
        h->RebasePresentationTime(h->firstMetadataTime, t, synced,
                                  synced ? h->metadataSubsession->getNormalPlayTime(t) : 0);
    }
    h->AdjustPresentationTime(t);
    if (!h->metadataHandler) return;
    if (gateOpen && h->metadataSubsession) {
        if (truncated > 0) {
            h->DropCutPayload("metadata", frameSize, truncated);
        } else {
            const uint32_t cap = h->metadataBuffer.Capacity();
            // The document goes out directly from the buffer without passing through the handler,
            // which merely has to exist. The length is capped at the capacity to keep the reader
            // inside the buffer.
            h->OnMetadata(h->metadataBuffer.Data(), frameSize < cap ? frameSize : cap, t);
        }
    }
    if (truncated > 0) h->NoteBufferGrown(h->metadataBuffer, "ClientMetaDataProc", frameSize, truncated);

    if (!h->metadataSubsession || !h->metadataHandler) return;
    FramedSource* source = h->metadataSubsession->readSource();
    if (source && h->metadataBuffer.Data())
        source->getNextFrame(h->metadataBuffer.Data(), h->metadataBuffer.Capacity(), &ClientMetaDataProc, h,
                             &OnSourceClosed, h);
}
