/*
 * Runs the stream of one camera input over one of three sources: an RTSP session, a receiver for
 * RTP that the camera pushes, or an HTTP channel for JPEG. OpenStream either starts the RTSP
 * session or asks the camera for a UID; with a UID known, FillFdSets opens one of the other two.
 * ProcessFdSets then moves data, compares the received picture with the wanted one and watches for
 * silence, and CloseStream tears down whichever source is there. The paths share lastAttemptTime,
 * which holds back reopening until retryDelay has passed and which is 0 when the next attempt may
 * go at once. IdleMicros and FillUnchanged repeat the conditions of the working methods to tell
 * when a pass can be skipped, so they have to change along with them.
 */
#include "input/Input.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "device/Device.h"
#include "http/CurlHttpChannel.h"
#include "input/EncoderSettings.h"
#include "input/ModuleServices.h"
#include "input/RtspInput.h"
#include "core/Clock.h"
#include "core/Convert.h"
#include "core/HostDocuments.h"
#include "core/HostRecord.h"
#include "core/Log.h"
#include "core/LogRate.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/XmlHelpers.h"
#include "rtsp/PacketHandler.h"
#include "rtsp/QmContentStreamUri.h"

namespace {

// The distance counts in both directions because the times come from the wall clock: after the
// clock is set back an hour, the difference is 3600 and not -3600, so a retry is not held up until
// the old time comes round again.
int64_t AbsSeconds(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// Every hour of the week (0..167) with the given record mode.
std::unique_ptr<TiXmlElement> DefaultSchedule(int record) {
    // InsertEndChild stores a copy of the node, so the local entry may go out of scope. The last
    // hour is 7 * 24 - 1 = 167.
    std::unique_ptr<TiXmlElement> schedule(new TiXmlElement("Schedule"));
    TiXmlElement entry("Entry");
    entry.SetAttribute("FirstHour", 0);
    entry.SetAttribute("LastHour", 167);
    entry.SetAttribute("Record", record);
    schedule->InsertEndChild(entry);
    return schedule;
}

}  // namespace

// The name counts inputs from 1 and shows the stream only above 0: index 2 gives "Input 3", and
// with stream 1 "Input 3 (1)". A null device is accepted and reports as device number 0.
CInput::CInput(CDevice* dev, int inputIndex, int stream) : device(dev), inputNumber(inputIndex), streamIndex(stream) {
    char text[48];
    if (stream > 0)
        std::snprintf(text, sizeof text, "Input %d (%d)", inputIndex + 1, stream);
    else
        std::snprintf(text, sizeof text, "Input %d", inputIndex + 1);
    name = text;
    statusTarget.level = 2;
    statusTarget.device = device ? device->number : 0;
    statusTarget.channel = inputIndex;
    statusTarget.context = stream;
    scheduleElement1 = DefaultSchedule(1);
    scheduleElement2 = DefaultSchedule(2);
    digPtzElement.reset(new TiXmlElement("DigPTZ"));
    TiXmlElement presets("Presets");
    presets.SetAttribute("MaxPresets", 16);
    digPtzElement->InsertEndChild(presets);
}

// The stream is closed before the port goes back to the pool, so that the receiver has let go of
// it when another input is given the same number.
CInput::~CInput() {
    CloseStream();
    // An input that goes holds no port any more: another one may have it.
    if (device && udpPort != 0) device->services->PortPool().Release(device->Number(), inputNumber, udpPort);
    LogMessage(0, "(%s): Deleting.", name.c_str());
}

// ---------------------------------------------------------------------------------------------
// Identity and source

uint32_t CInput::FrameAddress() const {
    return ipcam::InputFrameAddress(device ? device->number : 0, inputNumber, streamIndex);
}

bool CInput::IsConnected() const { return rtspInput ? rtspInput->connected : streaming; }

// Not a plain query: when the last entry of supportedCodecs is 0, a codec of 1 or above is
// rewritten to 0 for good. With the list {0} and codec 5 the input becomes a JPEG one; with {0, 5}
// it keeps 5. Code that reads codec directly sees the correction only after this has run.
bool CInput::IsJpegStream() {
    if (device && !device->profile.supportedCodecs.empty() && *device->profile.supportedCodecs.rbegin() == 0 &&
        codec >= 1) {
        codec = 0;
        return true;
    }
    return codec == 0;
}

// A snapshot of codec as it stands, without the correction of IsJpegStream. ForceStreamRestart
// picks the kind of stop request by this flag, so a codec changed since the last call does not
// alter which session it stops.
void CInput::RefreshJpegFlag() { jpegFlag = (codec == 0); }

// Covers pushed RTP as well as JPEG, since both need a UID from the camera. Without a device, or
// without RTSP, IsJpegStream is not reached and codec stays uncorrected.
bool CInput::UsesHttpSource() { return !device || !device->profile.rtspAvailable || IsJpegStream(); }

// Values other than 0, 5 and 6, negative ones included, give "MPEG-4". CheckReceivedFormat
// compares these names instead of the numbers, so codecs 1 and 4 count as the same.
const char* CInput::StreamCodecName(int value) {
    switch (value) {
        case 0:
            return "JPEG";
        case 6:
            return "h.265";
        case 5:
            return "h.264";
        default:
            return "MPEG-4";
    }
}

// ---------------------------------------------------------------------------------------------
// Stream life cycle

void CInput::OpenStream(CameraRequestQueue& queue, const ConnectionSettings& connection) {
    // The first call only notes the time and goes on; later ones return until retryDelay seconds
    // lie between. The time is noted even for a disabled input, which is why FillUnchanged asks
    // for a pass while it is still 0.
    const int64_t now = ipcam::WallSeconds();
    if (lastAttemptTime == 0)
        lastAttemptTime = now;
    else if (AbsSeconds(now, lastAttemptTime) < retryDelay)
        return;
    if (!enabled || cameraStreamNumber < 0 || !device) return;

    if (UsesHttpSource()) {
        // JPEG and pushed RTP streams run inside a session the camera grants; the stream itself
        // is opened by FillFdSets once the UID is known.
        if (uid == 0)
            BuildUidRequest(queue, device->Model() == kEncoderModel, inputNumber, streamIndex, IsJpegStream(), codec);
        return;
    }

    // One stream at a time, and none while camera requests are still on their way.
    if (!queue.empty() || rtspInput) return;

    // The path depends on codec and number of inputs. Codec 5 on camera stream 1 of input index 2
    // gives "h264/stream_2/ch_3" on a device with an input count above 0, and "h264/stream_2"
    // otherwise. Codec 6 has no folder of its own, so it names the stream even for camera stream
    // 0: "stream_1".
    std::string address = "rtsp://" + connection.host + "/MediaInput/";
    if (codec == 4)
        address += "mpeg4/";
    else if (codec == 5)
        address += "h264/";
    if (device->GetInputCount() > 0)
        address += "stream_" + std::to_string(cameraStreamNumber + 1) + "/ch_" + std::to_string(inputNumber + 1);
    else if (cameraStreamNumber > 0 || codec == 6)
        address += "stream_" + std::to_string(cameraStreamNumber + 1);
    address += connection.OptionsToString();

    transport::ContentStreamFragmentUri uri;
    if (uri.ParseStreamAddress(address) != transport::ContentStreamUri::kParsed) {
        // An unusable address counts as an attempt, so the next try, and its log line, wait for
        // the retry delay.
        lastAttemptTime = now;
        LogMessage(75, "(%s): Stream address not usable - %s.", name.c_str(), ipcam::SanitizeXmlText(connection.host).c_str());
        return;
    }
    // Credentials written into the host would otherwise reach the log with the address.
    const bool addressHadLogin = !uri.userName.empty() || !uri.password.empty();
    // The device's login replaces whatever the address carried, so addressHadLogin has to be
    // worked out before these two lines.
    uri.userName = device->credentials.UserName();
    uri.password = device->credentials.Password();
    std::string stamp;
    // A timestamp option whose first word is "server" is kept; a missing one or any other value
    // becomes "trusted".
    if (!uri.GetParameter("timestamp", stamp) || FirstWord(stamp) != "server") uri.SetParameter("timestamp", "trusted");

    TarvoRTSPInput::moduleId = ipcam::ModuleId;
    TarvoRTSPInput* input = new TarvoRTSPInput(this, device->number, inputNumber, streamIndex, true);
    input->name = name;
    input->expectedWidth = width;
    input->expectedHeight = height;
    input->expectedFrameRate = frameRate;
    // The expected picture is kept twice: FillFdSets copies these members into the session on each
    // active pass, and FillUnchanged compares the two sets. Left at old values here, they would
    // overwrite what the new session was just given.
    rtspExpectedWidth = width;
    rtspExpectedHeight = height;
    rtspExpectedFrameRate = frameRate;
    // The stream is taken to be what the input asked for until the camera says otherwise.
    if (codec >= 0) input->lastCodec = codec;
    input->audioEnabled = (streamIndex == 0);
    input->enabled = true;
    input->streamUri = uri;
    input->reconnectPending = true;
    input->restartTime = 0;
    // Hands on what the host was last told, which CloseStream saved from the previous session, so
    // the new session starts from that state.
    input->lastReportedConnected = reportedConnected;
    AttachRtspInput(input);
    lastAttemptTime = now;
    formatCheckPending = false;
    ++openCount;

    const std::string shown = addressHadLogin ? uri.BuildFragmentUri() : address;
    LogMessage(25, "(%s): Opening RTSP stream - %s.", name.c_str(), shown.c_str());
}

// Takes ownership: CloseStream deletes the session. The old pointer is simply overwritten, so
// rtspInput has to be null on entry, as OpenStream makes sure.
void CInput::AttachRtspInput(TarvoRTSPInput* input) {
    // The input owns the session, so the query never outlives what it reads.
    input->eventFlags = [this] { return FrameFlags(); };
    rtspInput = input;
}

// Allocated zeroed on first use and kept across reconnects; CloseStream resets only the fill
// count. Pushed RTP and HTTP streams share this one buffer, which works because an input has one
// source at a time.
uint8_t* CInput::ReceiveBuffer() {
    if (!receiveBuffer) receiveBuffer.reset(new uint8_t[kReceiveBufferBytes]());
    return receiveBuffer.get();
}

// Does nothing when a receiver is open already or no port was assigned. The attempt is timed
// before the receiver is created, so a failure also waits for the retry delay.
void CInput::OpenRtpReceiver(int64_t now) {
    if (rtpReceiver || udpPort == 0) return;
    lastAttemptTime = now;
    std::unique_ptr<PushedRtpReceiver> receiver = OpenPushedRtpReceiver(*this, udpPort);
    if (!receiver) return;
    rtpReceiver = std::move(receiver);
    ++openCount;
    LogAwaitingStream();
    // Silence is counted from the opening. With the time of the previous stream left in place,
    // ProcessFdSets could close the new receiver on its first pass.
    lastDataTime = now;
    datagramWindow.Reset(ReceiveBuffer());
    previousSlotCount = 0;
}

// True means only that nothing failed, also when there was nothing to open or it is too early to
// retry. False is returned solely when no channel could be created, and FillFdSets passes that on
// as a failure.
bool CInput::OpenHttpStream(const std::string& host) {
    if (!device || (device->profile.rtspAvailable && codec > 0)) return true;
    if (HasStreamSource() || !enabled || uid == 0) return true;
    // A reopened stream waits for the retry delay like every other attempt.
    const int64_t now = ipcam::WallSeconds();
    if (lastAttemptTime != 0 && AbsSeconds(now, lastAttemptTime) < retryDelay) return true;

    if (!IsJpegStream()) {
        // The camera pushes RTP to the pool port: a receiver listens there, no HTTP channel.
        // Normally opened with the UID answer; this opens it again after a time-out.
        OpenRtpReceiver(now);
        return true;
    }

    ipcam::IHttpChannel* made = nullptr;
    try {
        made = CreateHttpChannel("CurlContinuous",
                                 PlainCredentials(device->credentials.UserName(), device->credentials.Password()), 3,
                                 std::string());
    } catch (const std::exception&) {
        // An exception from the channel factory is handled like a null result: both end in the
        // delayed retry below.
        made = nullptr;
    }
    if (!made) {
        lastAttemptTime = now;
        LogMessage(75, "(%s): Failed to create stream socket. Delaying retry.", name.c_str());
        return false;
    }
    if (!device->tlsCaFile.empty()) made->SetTlsCaFile(device->tlsCaFile);
    channel = made;
    LogMessage(25, "(%s): Successful channel creation for non-rtsp streaming.", name.c_str());

    const int portMode = device->connection.mode;
    int scheme = device->WorkingScheme();
    // A working scheme of 0 leaves the choice to the port mode: mode 1 gives scheme 1, the others
    // scheme 2. Mode 2 also passes port 0 in place of the configured one.
    if (scheme == 0) scheme = portMode == 1 ? 1 : 2;
    std::string url =
        HttpEndpoint(host, scheme, portMode, portMode == 2 ? 0 : device->connection.port).ToString();
    BuildStartRequest(url, inputNumber, width, frameRate, uid);
    LogMessage(0, "(%s): Connected channel requesting video stream - %s.", name.c_str(), url.c_str());
    ++openCount;
    // Fill count and buffer have to be ready before Execute, since the transfer hands its data to
    // OnStreamData.
    receiveFill = 0;
    ReceiveBuffer();
    CInput* self = this;
    // The channel is owned by the input and cancels its transfer when deleted, so the call-back
    // never outlives the input.
    channel->Execute(url, 60, 0, SetupGetRequest, ipcam::HttpHeaderCallback(),
                     [self](const char* data, unsigned int length) { return self->OnStreamData(data, length); },
                     [](unsigned short, const char*, unsigned int) { return false; });
    LogAwaitingStream();
    lastAttemptTime = lastDataTime = now;
    datagramWindow.Reset(ReceiveBuffer());
    return true;
}

// Gives the descriptors of this input to the caller's set. The result is -1 when there is nothing
// to wait on, which includes an open HTTP channel, whose data arrives through its call-back. An
// inactive call closes an HTTP channel but leaves a receiver or an RTSP session as it is.
int CInput::FillFdSets(ipcam::DescriptorSet& set, const std::string& host, unsigned short, bool active,
                       bool* failed) {
    if (failed) *failed = false;
    if (!active) {
        if (channel) CloseStream();
        return -1;
    }
    const bool opened = OpenHttpStream(host);
    if (failed) *failed = !opened;
    if (rtpReceiver) return rtpReceiver->FillFdSets(set);
    if (rtspInput) {
        // The stream assignment may have set another picture since the stream was opened.
        rtspInput->expectedWidth = rtspExpectedWidth;
        rtspInput->expectedHeight = rtspExpectedHeight;
        rtspInput->expectedFrameRate = rtspExpectedFrameRate;
        return rtspInput->FillFdSets(set, std::max(GetSecondsPerConnect(), 1));
    }
    // Reached only without a receiver or an RTSP session. If data had been flowing, CloseStream
    // resets the attempt time, so the next pass may reopen without waiting for the retry delay.
    if (closeRequested) {
        CloseStream();
        closeRequested = false;
    }
    return -1;
}

// Needs a live rtspInput. True means that stored settings changed: either the device's audio
// format, with the session kept, or the input's codec and size, with the session closed. For
// 1920x1080 asked and 1280x720 received in the same codec, the input takes over 1280x720 and
// closes.
bool CInput::CheckReceivedFormat() {
    TarvoRTSPInput* rtsp = rtspInput;
    const bool same = std::string(StreamCodecName(rtsp->lastCodec)) == StreamCodecName(codec) &&
                      rtsp->GetWidth() == width && rtsp->GetHeight() == height;
    if (same) {
        if (rtsp->audioEnabled) {
            // Both stay 0 without an audio handler, and a device holding other values is then set
            // to 0/0.
            int32_t samples = 0, standard = 0;
            if (AudioMediaSessionPacketHandler* audio = AsAudioHandler(rtsp->audioHandler)) {
                // Until the first audio frame the handler holds its defaults, not the camera's
                // format: comparing them would flip the device's values on every reconnect.
                if (rtsp->audioFramesSent == 0) {
                    // Asks for the comparison again on the next pass, because Perform reports the
                    // change only once.
                    formatCheckPending = true;
                    return false;
                }
                samples = audio->samplesPerFrame;
                standard = audio->codecCode;
            }
            if (samples != device->audio.bufferSamples || standard != device->audio.standard) {
                ipcam::LogLimited(LogSubject(), 50, "(%s): Adjusting audio. Received %d/%d, expected %d/%d.",
                                  name.c_str(), samples, standard, device->audio.bufferSamples, device->audio.standard);
                device->audio.bufferSamples = samples;
                device->audio.standard = standard;
                return true;
            }
        }
        rtsp->reconnectPending = true;
        rtsp->restartTime = 0;
        return false;
    }
    ipcam::LogLimited(LogSubject(), 50, "(%s): Adjusting stream. Received %s/%dx%d, expected %s/%dx%d.", name.c_str(),
                      StreamCodecName(rtsp->lastCodec), rtsp->GetWidth(), rtsp->GetHeight(), StreamCodecName(codec),
                      width, height);
    width = rtsp->GetWidth();
    height = rtsp->GetHeight();
    // Makes the next ApplyEncoderSettings ask for the largest size of the stream group instead of
    // the size just taken over. The bandwidth ends return to the defaults of EncoderFormat, as the
    // old ones belonged to another picture.
    formatAdopted = true;
    bandwidthLow = 512;
    bandwidthHigh = 4096;
    codec = rtsp->lastCodec;
    // Comes last because it deletes the session that rtsp points to; every value needed from it
    // has been read by now.
    CloseStream();
    return true;
}

// True tells the caller that the stream or its settings changed. The failed flag is set only for a
// pushed RTP or HTTP stream that timed out before it was streaming.
bool CInput::ProcessFdSets(const ipcam::DescriptorSet& set, bool* failed) {
    if (failed) *failed = false;
    bool result = false;
    if (rtspInput) {
        const bool changed = rtspInput->Perform(set) != 0;
        if (changed || formatCheckPending) {
            if (rtspInput->active) {
                formatCheckPending = false;
                result = CheckReceivedFormat();
            } else {
                // Restarted for the change: the comparison waits until the session runs again,
                // where the new one would no longer report it.
                if (changed) formatCheckPending = true;
                result = result || changed;
            }
        }
        // Tested again because CheckReceivedFormat may have closed the session.
        if (rtspInput && rtspInput->streamTimeout) CloseStream();
        return result;
    }
    if (rtpReceiver) rtpReceiver->ProcessFdSets(set);
    if (HasStreamSource()) {
        const int64_t now = ipcam::WallSeconds();
        const int64_t silent = AbsSeconds(now, lastDataTime);
        if (silent >= receiveTimeout) {
            LogMessage(75, "(%s): Stream socket receive timeout (%d secs). %s", name.c_str(), static_cast<int>(silent),
                       streaming ? "Reconnecting." : "Delaying reconnection.");
            // Has to be read before CloseStream clears it. A stream that was delivering is no
            // failure and may reopen at once; one that never got going is reported as failed and
            // waits for the retry delay.
            if (failed) *failed = !streaming;
            CloseStream();
        }
    }
    return false;
}

// A result of -1 asks for a pass every time, INT64_MAX means no deadline of its own. The first
// condition mirrors the early returns of RefreshStreamSession. A JPEG input that lost its stream
// with lastRefreshTime at 500 still gives -1, so that the refresh can set it back to 0; after that
// it gives INT64_MAX.
int64_t CInput::IdleMicros() {
    // The refresh that follows ProcessFdSets: nothing for a disabled or RTSP input, nor for one
    // without a stream that has nothing to forget.
    const bool refreshIdle = !enabled || !device || (device->profile.rtspAvailable && !IsJpegStream()) ||
                             ((!HasStreamSource() || uid == 0) && lastRefreshTime == 0);
    if (!refreshIdle) return -1;
    if (rtspInput) return formatCheckPending ? -1 : rtspInput->IdleMicros();
    // Pushed RTP and HTTP streams watch their receive time-out on every pass.
    return HasStreamSource() ? -1 : INT64_MAX;
}

// True when another run of OpenStream and FillFdSets would change nothing. A new condition in
// either of them has to be repeated here, or the work it stands for is skipped.
bool CInput::FillUnchanged() {
    // OpenStream: nothing to open (an RTSP session is there already, or the input is off).
    if (lastAttemptTime == 0) return false;
    if (enabled && cameraStreamNumber >= 0 && device && (UsesHttpSource() || !rtspInput)) return false;
    // OpenHttpStream: nothing to open either.
    if (enabled && uid != 0 && !(device && device->profile.rtspAvailable && codec > 0)) return false;
    if (rtpReceiver || closeRequested) return false;
    if (!rtspInput) return true;
    // A differing expected picture still has to be copied into the session by FillFdSets.
    return rtspInput->expectedWidth == rtspExpectedWidth && rtspInput->expectedHeight == rtspExpectedHeight &&
           rtspInput->expectedFrameRate == rtspExpectedFrameRate && rtspInput->FillUnchanged();
}

// Pending frame flags, record actions or a nonzero time in alarm slots 1 to 6 keep the timer
// running; slot 0 is not looked at.
bool CInput::TimerIdle() const {
    if (motionFrameFlag || recordFrameFlag || !recordActions.empty()) return false;
    for (int type = 1; type <= 6; ++type)
        if (analyticAlarmTimes[type] != 0) return false;
    return true;
}

// Keeps the session behind the UID alive at the camera. The first pass with a stream only starts
// the count: with an interval of 30 and a stream first seen at 1000, the first request goes out at
// 1030. Losing the stream or the UID resets the count, so a new session gets a full interval.
void CInput::RefreshStreamSession(CameraRequestQueue& queue, int64_t now, int intervalSeconds) {
    if (!enabled || !device || (device->profile.rtspAvailable && !IsJpegStream())) return;
    if (!HasStreamSource() || uid == 0) {
        lastRefreshTime = 0;
        return;
    }
    if (lastRefreshTime == 0) {
        lastRefreshTime = now;
    } else if (now - lastRefreshTime >= intervalSeconds) {
        BuildRefreshRequest(queue, inputNumber, uid, IsJpegStream(), codec);
        lastRefreshTime = now;
    }
}

// Can be called with nothing open. The UID is kept, so ForceStreamRestart can still name the
// session in a stop request afterwards.
void CInput::CloseStream() {
    const bool wasStreaming = streaming;
    if (wasStreaming) {
        LogMessage(25, "(%s) : Close for quick reconnect", name.c_str());
        // Lets the next attempt skip the retry delay. A stream that had not delivered keeps its
        // attempt time and waits.
        lastAttemptTime = 0;
    }
    TarvoRTSPInput* rtsp = rtspInput;
    // The member is cleared before the session is ended, so whatever runs during Restart or the
    // destructor finds no session on the input.
    rtspInput = nullptr;
    if (rtsp) {
        // Its end reports a connected input down; what the host knows then carries over.
        rtsp->Restart(false);
        // Read after Restart, which may still report the connection down, and before the delete.
        reportedConnected = rtsp->lastReportedConnected;
        delete rtsp;
    }
    formatCheckPending = false;
    if (wasStreaming) {
        streaming = false;
        // An input that has been switched off is reported with the connected status, so its
        // closing does not show up as a lost camera.
        SendConnectionState(statusTarget, enabled ? StatusDisconnected() : StatusConnected(), 0);
    }
    receiveFill = 0;
    firstDataState = 0;
    rtpReceiver.reset();
    ipcam::IHttpChannel* http = channel;
    channel = nullptr;
    delete http;
}

// Returns whether a stop request was queued, so the caller knows if an answer is to be expected.
// The stop is built before uid is cleared because it carries that number. An RTSP input queues
// nothing and keeps its uid.
bool CInput::ForceClose(bool sendStop, CameraRequestQueue& queue) {
    bool queued = false;
    if (sendStop && UsesHttpSource()) {
        // Only a request actually queued leaves the input waiting for its answer.
        if (QueueStreamStop(queue, IsJpegStream())) {
            stopPending = true;
            queued = true;
        }
        uid = 0;
    }
    const bool wasStreaming = streaming;
    // Cleared ahead of CloseStream so that it neither sends its own status nor resets the attempt
    // time: after a forced close the retry delay still holds, and the status is sent once, below.
    streaming = false;
    CloseStream();
    LogMessage(25, "(%s) : ForceClose", name.c_str());
    firstDataState = 0;
    if (wasStreaming) SendConnectionState(statusTarget, StatusConnected(), 0);
    return queued;
}

// Ends the wait that ForceClose or ForceStreamRestart began. The argument is ignored.
bool CInput::ClearStopPending(const char*) {
    stopPending = false;
    return true;
}

// Applies changed settings to a running stream, using the record at this input's streamIndex; an
// index outside the list does nothing. A live RTSP session is closed and its settings are sent
// again, while the other sources also have their session at the camera stopped.
void CInput::ForceStreamRestart(const std::vector<StreamRestartRecord>& records, CameraRequestQueue& queue) {
    if (streamIndex < 0 || static_cast<size_t>(streamIndex) >= records.size() || !device) return;
    const StreamRestartRecord& record = records[static_cast<size_t>(streamIndex)];
    const std::set<int>& applied = record.jpegInputs;
    const std::set<int>& codecSwitch = record.encoderInputs;
    const bool encoderModel = device->Model() == kEncoderModel;

    bool restart = false;
    if (codecSwitch.count(inputNumber)) {
        if (!rtspInput) {
            restart = true;
        } else if (!encoderModel) {
            CloseStream();
            ApplyEncoderSettings(queue);
            return;
        } else {
            const bool thisJpeg = IsJpegStream();
            // On the encoder model a codec switch reaches the same stream of the other inputs too,
            // and they take over this input's picture. The bound is inclusive, so input 0 is
            // visited even when the count is 0; indexes without an input are skipped. If this
            // input is a JPEG one, nothing is touched.
            for (int k = 0; k <= static_cast<int>(device->GetInputCount()); ++k) {
                CInput* other = device->FindInput(k, streamIndex);
                if (!other || other->IsJpegStream() || thisJpeg) continue;
                other->CloseStream();
                if (other != this) {
                    other->width = width;
                    other->height = height;
                    other->frameRate = frameRate;
                    other->formatAdopted = formatAdopted;
                    other->bandwidthLow = bandwidthLow;
                    other->bandwidthHigh = bandwidthHigh;
                    other->quality = quality;
                }
                other->ApplyEncoderSettings(queue);
            }
            return;
        }
    }
    if (!restart) {
        if (rtspInput) {
            // On the encoder model an entry for one input is enough to restart this stream on the
            // others.
            if (applied.count(inputNumber) || (encoderModel && !applied.empty())) {
                CloseStream();
                ApplyEncoderSettings(queue);
            }
            return;
        }
        // Without a codec switch, an input that is not streaming has nothing to restart.
        if (applied.empty() || !streaming) return;
    }

    LogMessage(25, "(%s) : ForceStreamRestart ", name.c_str());
    CloseStream();
    // A JPEG or pushed RTP session is stopped at the camera before its new settings go out; the
    // UID it ran with is given up either way.
    if (jpegFlag || !device->profile.rtspAvailable) {
        // Queued while uid still names the session; clearing it first would send a stop for UID 0.
        if (QueueStreamStop(queue, jpegFlag)) stopPending = true;
        uid = 0;
        streaming = false;
    }
    ApplyEncoderSettings(queue);
}

// A hook, when set, replaces the built-in requests entirely. Otherwise the queue's growth tells
// whether the builder added a request, so that nobody waits for the answer to one that was not
// queued.
bool CInput::QueueStreamStop(CameraRequestQueue& queue, bool jpeg) {
    if (streamStopHook) return streamStopHook(*this, queue, jpeg);
    const size_t before = queue.size();
    if (jpeg)
        BuildStopRequest(queue, device && device->Model() == kEncoderModel, inputNumber, uid, streamIndex);
    else
        BuildStopUdpRequest(queue, inputNumber, uid, udpPort, codec, streamIndex);
    return queue.size() > before;
}

// Key for the rate-limited log, for example "2/0/1" for device 2, input 0, stream 1.
// OnTransportError appends the error code, so a frequent error does not hold back a different one.
std::string CInput::LogSubject() const {
    return std::to_string(statusTarget.device) + "/" + std::to_string(inputNumber) + "/" + std::to_string(streamIndex);
}

void CInput::OnTransportError(int32_t code, const std::string& text) {
    const std::string shown = ipcam::SanitizeXmlText(text);
    ipcam::LogLimited(LogSubject() + " " + std::to_string(code), 25, "%s: Transport error %d - %s.", name.c_str(), code,
                      shown.c_str());
}

void CInput::OnTransportStatus(int32_t deviceNumber, int32_t status) { SendTransportStatus(deviceNumber, status); }

// ---------------------------------------------------------------------------------------------
// Capabilities and settings

void CInput::ApplyCapabilities(const CapabilityTable& table) {
    // Starts from "not supported", so a second table does not inherit the result of the first. The
    // auto focus key takes precedence: if it is present with "no", the back focus key is not
    // consulted.
    autoFocus = false;
    backFocus = 0;
    const char* autoFocusKey = "video_server.cam_ctrl.auto_focus.supported";
    const char* backFocusKey = "video_server.cam_ctrl.ptz.abf.supported";
    const char* sdKey = "video_server.image.sensor.sd";
    if (table.Has(autoFocusKey)) {
        if (table.Get(autoFocusKey) == "yes") autoFocus = true;
    } else if (table.Has(backFocusKey) && table.Get(backFocusKey) == "yes") {
        autoFocus = true;
        backFocus = 1;
    }
    // Without this key the earlier value stays; with it, "yes" gives 1 and anything else -1.
    if (table.Has(sdKey)) wdrAvailability = table.Get(sdKey) == "yes" ? 1 : -1;
}

bool CInput::ResolveStreamFormat(const StreamProfile& profiles, int codecNumber, int cameraStream, int& w, int& h,
                                 int& rate, int& framePriority, int& ivopSwitch, bool& multiFrameRate,
                                 bool useLargest) {
    // The leading :: is needed: without it the name would find this member, which would call
    // itself endlessly.
    return ::ResolveStreamFormat(profiles, codecNumber, cameraStream, w, h, rate, framePriority, ivopSwitch,
                                 multiFrameRate, useLargest);
}

// Sends the input's picture settings to the camera in the form its codec needs. Resolving works on
// a local copy, so without a matching stream group nothing is sent and the fields, formatAdopted
// included, stay as they were.
void CInput::ApplyEncoderSettings(CameraRequestQueue& queue) {
    if (!device) return;
    const int streamCodec = IsJpegStream() ? 0 : codec;
    EncoderFormat format;
    format.width = width;
    format.height = height;
    format.frameRate = frameRate;
    int framePriority = 0, ivopSwitch = 0;
    bool multiFrameRate = false;
    if (!ResolveStreamFormat(device->profile, streamCodec, cameraStreamNumber, format.width, format.height,
                             format.frameRate, framePriority, ivopSwitch, multiFrameRate, formatAdopted))
        return;
    const BandwidthList bandwidths = StreamBandwidths(device->profile, streamCodec, cameraStreamNumber);
    // The input keeps what the camera can really deliver. Otherwise CheckReceivedFormat would find
    // the resolved size different from the wanted one and close the stream again.
    width = format.width;
    height = format.height;
    frameRate = format.frameRate;
    formatAdopted = false;
    format.bandwidthLow = bandwidthLow;
    format.bandwidthHigh = bandwidthHigh;

    const bool encoderModel = device->Model() == kEncoderModel;
    if (streamCodec == 0) {
        BuildJpegSettingsRequest(queue, encoderModel, device->UsesLiveSizeJpegQuery(), inputNumber, streamIndex, format,
                                 quality, kJpegSettingsAll);
        return;
    }
    EncoderRequest sent;
    // The JPEG branch has returned before this point, so a JPEG request does not use up the
    // connection's first encoder request.
    if (!uniMultiSent) {
        sent = BuildUniMultiEncoderRequest(queue, inputNumber, streamIndex, cameraStreamNumber, format, quality,
                                           framePriority, ivopSwitch, bandwidths, streamCodec, multiFrameRate,
                                           encoderModel);
        // Only a request that went out counts as the first one of the connection.
        if (sent != EncoderRequest::kNotSent) uniMultiSent = true;
    } else {
        sent = BuildEncoderSettingsRequest(queue, inputNumber, streamIndex, cameraStreamNumber, format, quality,
                                           framePriority, bandwidths, streamCodec, multiFrameRate, encoderModel);
    }
    // Warned once and then kept quiet by the flag, because the settings are sent again on
    // restarts. The request itself has been queued all the same.
    if (sent == EncoderRequest::kSentWithoutBandwidth && !bandwidthWarned) {
        bandwidthWarned = true;
        LogMessage(50, "(%s): No bandwidth of the camera's list fits quality %d (%d to %d); the camera keeps its own.",
                   name.c_str(), quality, bandwidthLow, bandwidthHigh);
    }
}

bool CInput::SetRotationSupported(int kind) {
    rotationSupportKind = kind;
    return true;
}
