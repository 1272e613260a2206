// The screenshot: the desktop copied into a device-independent picture and kept
// as a JPEG file.
#pragma once
#include <windows.h>

#include <cstdint>

#include "Handles.h"

// Copies the client area of window into a new bitmap compatible with its
// device context (no layered windows: no CAPTUREBLT). NULL when window is no
// window or no bitmap could be made. The caller deletes the bitmap. The report
// run captures straight into a picture instead (CPicture::CaptureWindow); this
// is the way for displays of 8 bits or fewer, whose colours need a palette.
HBITMAP CaptureWindow(HWND window);

// A device-independent picture: header, palette and bottom-up rows padded to
// four bytes, held in a DIB section. Depth by the source's: 1 -> 1, 2..4 -> 4,
// 5..8 -> 8, more -> 24.
class CPicture {
public:
    CPicture();
    CPicture(const CPicture&) = delete;
    CPicture& operator=(const CPicture&) = delete;

    void SetJpegQuality(int quality) { m_nJpegQuality = quality; }
    // Copies the client area of window (no layered windows: no CAPTUREBLT)
    // straight into the picture: on a display of more than 8 bits, BitBlt in
    // strips of rows into the picture's own 24-bit section, with no bitmap in
    // between, so that the screen is held once; otherwise
    // through a compatible bitmap and CreateFromHBITMAP. False when window is no
    // window or the picture's memory could not be had.
    bool CaptureWindow(HWND window);
    // Makes the picture from a bitmap that is selected into no device context.
    // The pixel memory is zeroed when allocated, so a failed copy never leaves
    // leftover memory in the picture.
    bool CreateFromHBITMAP(HBITMAP bitmap);
    // Writes the picture as a JFIF file ("wb": created or cut to zero first).
    // Refused, leaving the file empty: no picture, or a palette that is not the
    // identity grey ramp. A failed encoding leaves the file as far as it got.
    bool Save(const char* path) const;
    void Destroy();

    bool IsValid() const { return m_pBits != nullptr; }

private:
    // Makes the section for width x height at depth (1, 4, 8 or 24), zeroed.
    bool Allocate(int width, int height, WORD depth);
    int PaletteSize() const;
    const uint8_t* Row(int fromTop) const;  // row 0 is the top of the picture
    bool IsGreyRamp() const;

    int m_nJpegQuality;
    BITMAPINFOHEADER m_header;
    RGBQUAD m_palette[256];
    size_t m_nStride;
    CBitmapHandle m_section;  // the pixels' memory
    uint8_t* m_pBits;         // the section's rows, bottom-up
};
