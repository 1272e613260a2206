#include "ScreenCapture.h"

#include <cstdio>
#include <cstring>

#include "Handles.h"
#include "JpegWriter.h"

namespace {

// A picture larger than this is not made: its memory could not be had anyway.
constexpr uint64_t kMaxPictureBytes = 512u * 1024 * 1024;

// Rows copied from the screen per BitBlt. Wine fetches the source area from the
// X server as a whole image of the screen's own depth before it converts it
// into the section: in strips, that copy is a strip, not a second screen.
constexpr int kStripRows = 64;

WORD PictureDepth(WORD bitmapDepth)
{
    if (bitmapDepth <= 1)
        return 1;
    if (bitmapDepth <= 4)
        return 4;
    if (bitmapDepth <= 8)
        return 8;
    return 24;
}

// Closes a C file on every way out.
struct FileCloser {
    std::FILE* file;
    ~FileCloser()
    {
        if (file)
            std::fclose(file);
    }
};

}  // namespace

HBITMAP CaptureWindow(HWND window)
{
    if (!IsWindow(window))
        return NULL;
    CWindowDC windowDC(window);
    CMemoryDC memoryDC(CreateCompatibleDC(windowDC.Get()));
    RECT client = {};
    GetClientRect(window, &client);
    int width = client.right;
    int height = client.bottom;
    HBITMAP bitmap = CreateCompatibleBitmap(windowDC.Get(), width, height);
    if (bitmap) {
        CSelection selected(memoryDC.Get(), bitmap);
        BitBlt(memoryDC.Get(), 0, 0, width, height, windowDC.Get(), 0, 0, SRCCOPY);
    }
    // Selected into no device context any more, as GetDIBits wants it.
    return bitmap;
}

CPicture::CPicture() : m_nJpegQuality(90), m_header(), m_palette(), m_nStride(0), m_pBits(nullptr) {}

void CPicture::Destroy()
{
    m_section.Reset();
    m_pBits = nullptr;
    m_header = BITMAPINFOHEADER();
    std::memset(m_palette, 0, sizeof(m_palette));
    m_nStride = 0;
}

int CPicture::PaletteSize() const
{
    return m_header.biBitCount <= 8 ? 1 << m_header.biBitCount : 0;
}

const uint8_t* CPicture::Row(int fromTop) const
{
    // Rows are stored bottom-up.
    return m_pBits + static_cast<size_t>(m_header.biHeight - 1 - fromTop) * m_nStride;
}

bool CPicture::Allocate(int width, int height, WORD depth)
{
    Destroy();
    if (width <= 0 || height <= 0)
        return false;
    uint64_t stride = ((uint64_t(width) * depth + 31) / 32) * 4;
    uint64_t size = stride * uint64_t(height);
    if (size > kMaxPictureBytes)
        return false;
    m_header.biSize = sizeof(BITMAPINFOHEADER);
    m_header.biWidth = width;
    m_header.biHeight = height;  // bottom-up
    m_header.biPlanes = 1;
    m_header.biBitCount = depth;
    m_header.biCompression = BI_RGB;
    m_header.biSizeImage = static_cast<DWORD>(size);
    m_header.biXPelsPerMeter = m_header.biYPelsPerMeter = 3780;  // 96 dpi
    m_header.biClrUsed = depth <= 8 ? (1u << depth) : 0;
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colors[256];
    } dib = {};
    dib.header = m_header;
    void* bits = nullptr;
    // The system's zeroed pages: nothing is copied in twice, and a section can be
    // drawn into directly.
    m_section.Reset(CreateDIBSection(NULL, reinterpret_cast<BITMAPINFO*>(&dib), DIB_RGB_COLORS, &bits, NULL, 0));
    if (!m_section.IsValid() || !bits) {
        Destroy();
        return false;
    }
    m_pBits = static_cast<uint8_t*>(bits);
    m_nStride = static_cast<size_t>(stride);
    return true;
}

bool CPicture::CaptureWindow(HWND window)
{
    Destroy();
    if (!IsWindow(window))
        return false;
    CWindowDC windowDC(window);
    int depth = GetDeviceCaps(windowDC.Get(), BITSPIXEL) * GetDeviceCaps(windowDC.Get(), PLANES);
    if (depth <= 8) {
        // A palette display: the picture takes its colours with GetDIBits.
        CBitmapHandle bitmap(::CaptureWindow(window));
        return bitmap.IsValid() && CreateFromHBITMAP(bitmap.Get());
    }
    RECT client = {};
    GetClientRect(window, &client);
    if (!Allocate(client.right, client.bottom, 24))
        return false;
    CMemoryDC memoryDC(CreateCompatibleDC(windowDC.Get()));
    {
        CSelection selected(memoryDC.Get(), m_section.Get());
        for (int top = 0; top < client.bottom; top += kStripRows) {
            int rows = client.bottom - top < kStripRows ? client.bottom - top : kStripRows;
            BitBlt(memoryDC.Get(), 0, top, client.right, rows, windowDC.Get(), 0, top, SRCCOPY);
        }
    }
    GdiFlush();  // the rows are read directly from here on
    return true;
}

bool CPicture::CreateFromHBITMAP(HBITMAP bitmap)
{
    Destroy();
    if (!bitmap)
        return false;
    BITMAP info = {};
    if (!GetObjectA(bitmap, sizeof(info), &info) || !Allocate(info.bmWidth, info.bmHeight, PictureDepth(info.bmBitsPixel)))
        return false;

    CWindowDC screen(NULL);
    if (!screen.Get())
        return false;
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colors[256];
    } dib = {};
    dib.header = m_header;
    int copied = GetDIBits(screen.Get(), bitmap, 0, static_cast<UINT>(info.bmHeight), m_pBits,
                           reinterpret_cast<BITMAPINFO*>(&dib), DIB_RGB_COLORS);
    if (m_header.biBitCount <= 8)
        std::memcpy(m_palette, dib.colors, sizeof(RGBQUAD) * (1u << m_header.biBitCount));
    return copied != 0;
}

bool CPicture::IsGreyRamp() const
{
    for (int i = 0; i < PaletteSize(); ++i) {
        const RGBQUAD& c = m_palette[i];
        if (c.rgbRed != i || c.rgbGreen != i || c.rgbBlue != i)
            return false;
    }
    return true;
}

bool CPicture::Save(const char* path) const
{
    FileCloser out = {std::fopen(path, "wb")};
    if (!out.file)
        return false;
    if (!IsValid() || (PaletteSize() > 0 && !IsGreyRamp()))
        return false;

    JpegSource source;
    source.width = m_header.biWidth;
    source.height = m_header.biHeight;
    source.components = m_header.biBitCount == 24 ? 3 : 1;
    std::vector<uint8_t> grey;  // 1- and 4-bit indices spread to one byte a sample
    if (m_header.biBitCount < 8) {
        grey.resize(static_cast<size_t>(source.width) * source.height);
        int perByte = 8 / m_header.biBitCount;
        int mask = (1 << m_header.biBitCount) - 1;
        for (int y = 0; y < source.height; ++y) {
            const uint8_t* row = Row(y);
            for (int x = 0; x < source.width; ++x) {
                int shift = (perByte - 1 - x % perByte) * m_header.biBitCount;
                grey[static_cast<size_t>(y) * source.width + x] = static_cast<uint8_t>((row[x / perByte] >> shift) & mask);
            }
        }
    }
    source.rows.resize(static_cast<size_t>(source.height));
    for (int y = 0; y < source.height; ++y)
        source.rows[y] = grey.empty() ? Row(y) : grey.data() + static_cast<size_t>(y) * source.width;
    return WriteJpeg(out.file, source, m_nJpegQuality);
}
