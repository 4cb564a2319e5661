#pragma once
// Client creation of the RTSP session: the transport options it writes, the keep-alive modes of
// the stream-URI option "tunnel_alive".
#include <cstdint>
#include <string>

// Options every session's transport starts from.
extern const char* const kRtspTransportOptions;  // "IP=V4,Protocol=tcp,RBuffSize=50000"
// User-Agent when the session names none.
extern const char* const kRtspDefaultUserAgent;

// Keep-alive modes.
enum : int32_t {
    kKeepAliveOther = 0,         // unknown text: as Auto
    kKeepAliveAuto = 1,          // GET_PARAMETER when the server lists it, else SET_PARAMETER
    kKeepAliveGetParameter = 2,
    kKeepAliveSetParameter = 3,
    kKeepAliveOptions = 4,
    kKeepAliveNone = 5,
};
// The mode of a "tunnel_alive" text: its first blank-delimited word, compared ignoring case.
int32_t KeepAliveModeFromText(const std::string& text);
