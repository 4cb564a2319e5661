#pragma once
// Connection status codes reported to the host.
inline int StatusConnected() { return 0; }
inline int StatusDisconnected() { return 1; }
inline int StatusNetworkError() { return 2; }
inline int StatusNone() { return -1; }
inline int ValidHttpStatus(const int& code) { return (code >= 200 && code <= 600) ? code : -1; }
// An HTTP status 200..600 is reported as itself; every other transfer error is a network error.
inline int StatusFromNetworkError(int code) {
    // Subtracted as unsigned: any int, the most negative included, falls on one side or the other.
    return (static_cast<unsigned>(code) - 200u <= 400u) ? ValidHttpStatus(code) : StatusNetworkError();
}
