// Copying the desktop into a bitmap and keeping it as a JPEG picture.
#pragma once
#include <windows.h>

#include <cstdint>
#include <vector>

// Copies the client area of window into a new bitmap compatible with its
// device context (no layered windows: no CAPTUREBLT). NULL when window is no
// window or no bitmap could be made. The caller deletes the bitmap.
HBITMAP CaptureWindow(HWND window);

// A device-independent picture: header, palette and bottom-up rows padded to
// four bytes. Depth by the bitmap's: 1 -> 1, 2..4 -> 4, 5..8 -> 8, more -> 24.
class CPicture {
public:
    CPicture();

    void SetJpegQuality(int quality) { m_nJpegQuality = quality; }
    // Makes the picture from a bitmap that is selected into no device context.
    // The pixel memory is zeroed when allocated, so a failed copy never leaves
    // leftover memory in the picture.
    bool CreateFromHBITMAP(HBITMAP bitmap);
    // Writes the picture as a JFIF file ("wb": created or cut to zero first).
    // Refused, leaving the file empty: no picture, or a palette that is not the
    // identity grey ramp. A failed encoding leaves the file as far as it got.
    bool Save(const char* path) const;
    void Destroy();

    bool IsValid() const { return !m_bits.empty(); }

private:
    int PaletteSize() const;
    const uint8_t* Row(int fromTop) const;  // row 0 is the top of the picture
    bool IsGreyRamp() const;

    int m_nJpegQuality;
    BITMAPINFOHEADER m_header;
    RGBQUAD m_palette[256];
    size_t m_nStride;
    std::vector<uint8_t> m_bits;
};
