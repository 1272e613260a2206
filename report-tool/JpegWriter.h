// JFIF encoding on libjpeg, apart from windows.h (whose 'boolean' would clash).
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

struct JpegSource {
    int width = 0;
    int height = 0;
    int components = 3;                // 3: blue-green-red pixels; 1: grey samples
    std::vector<const uint8_t*> rows;  // from the top of the picture down
};

// Writes a sequential JFIF file with the standard Huffman tables, the given
// quality on the IJG scale (tables not limited to baseline values), density 96
// by 96 dots per inch and libjpeg's default chroma subsampling. Blue-green-red
// pixels are taken as red-green-blue. False when libjpeg reports an error; what
// was written stays in the file.
bool WriteJpeg(std::FILE* file, const JpegSource& source, int quality);
