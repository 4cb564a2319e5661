#pragma once
#include <cstdint>

// Cuts a camera's multipart JPEG stream into pictures, without I/O: the bytes held so far go in,
// the next part comes out. Each part is a header holding "Content-length: N" (exactly so) and the
// picture, which starts with FF D8; the picture's N bytes are taken from its start.
struct JpegPart {
    enum Kind {
        kNone,        // no picture start in the bytes: wait for more
        kIncomplete,  // a picture that has not fully arrived: wait for more
        kPicture,     // a whole picture at [start, start + length)
        kNoLength,    // no "Content-length: " header before the picture
        kBadLength,   // a length of 0, not a number, or more than the buffer can ever hold
    };
    Kind kind = kNone;
    uint32_t start = 0;   // offset of FF D8
    uint32_t length = 0;  // the part's Content-length
    int width = 0;        // picture size from its SOF0 segment; 0 x 0 when it has none
    int height = 0;
};

// The next part in data[from, fill); capacity is the most the holding buffer takes, so a part
// whose header and picture together exceed it can never be whole.
JpegPart NextJpegPart(const uint8_t* data, uint32_t from, uint32_t fill, uint32_t capacity);

// Walks the JPEG segments after the FF D8 at data[0] within size bytes for the SOF0 segment; a
// segment's length is read only when its bytes are there. False (0 x 0) without a complete SOF0.
bool JpegPictureSize(const uint8_t* data, uint32_t size, int* width, int* height);
