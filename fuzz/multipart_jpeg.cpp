// The multipart JPEG cutter of an input: the first byte picks how the rest is cut into chunks,
// which go through the input's data path; the cutter's parts must lie inside the bytes held.
#include <cstdint>
#include <cstdlib>

#include "input/Input.h"
#include "input/MultipartJpeg.h"

namespace {

void CheckParts(const uint8_t* data, uint32_t size) {
    uint32_t from = 0;
    while (from < size) {
        const JpegPart part = NextJpegPart(data, from, size, CInput::kReceiveBufferBytes);
        if (part.kind != JpegPart::kPicture) break;
        if (part.start < from || part.length == 0 || static_cast<uint64_t>(part.start) + part.length > size) abort();
        from = part.start + part.length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    static CInput* input = [] {
        CInput* made = new CInput(nullptr, 0, 0);
        made->codec = 0;
        return made;
    }();
    input->receiveFill = 0;
    input->closeRequested = false;
    input->width = 640;
    input->height = 360;
    input->streaming = false;

    const uint32_t chunk = 1u + data[0] * 7u;
    const uint8_t* rest = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    CheckParts(rest, length);
    for (uint32_t at = 0; at < length && !input->closeRequested; at += chunk) {
        const uint32_t n = length - at < chunk ? length - at : chunk;
        input->OnStreamData(reinterpret_cast<const char*>(rest + at), n);
        if (input->receiveFill > CInput::kReceiveBufferBytes) abort();
    }
    return 0;
}
