#pragma once
// ITU-T G.711 conversions shared by the audio payload handlers. Negative samples are coded from
// their one's complement (-x - 1), as the ITU reference coder does, so +x and -x-1 get codes that
// differ only in the sign bit.
#include <cstdint>

uint8_t LinearToUlaw(int16_t sample);
uint8_t LinearToAlaw(int16_t sample);
uint8_t AlawToUlaw(uint8_t alaw);

// Encode inputBytes / 2 host-order samples; return that count. Output may be the samples' own
// storage: byte i is written only after the sample at bytes 2i and 2i+1 was read.
uint32_t EncodeUlaw(uint8_t* output, const int16_t* samples, uint32_t inputBytes);
uint32_t EncodeAlaw(uint8_t* output, const int16_t* samples, uint32_t inputBytes);
// Converts count bytes (output and input may be the same storage); returns count.
uint32_t TranscodeAlawToUlaw(uint8_t* output, const uint8_t* input, uint32_t count);
