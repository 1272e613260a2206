// The screenshot: the JPEG writer in-process, and sshot.jpg of the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "JpegWriter.h"
#include "ReporterIds.h"
#include "ScreenCapture.h"
#include "TestSupport.h"

// After windows.h: jconfig.h leaves 'boolean' and INT32 to it then.
#include <jpeglib.h>

using namespace kvtest;

namespace {

// ---------------------------------------------------------------------------
// What a JFIF file of the screenshot must hold, worked out here from the JPEG
// standard's example tables (Annex K) and libjpeg's quality rule.

const int kLuminanceTable[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};
const int kChrominanceTable[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// Both tables in natural (row by row) order, scaled as the IJG rule scales them.
std::vector<int> ScaledTable(const int* standard, int quality)
{
    int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::vector<int> table(64);
    for (int i = 0; i < 64; ++i)
        table[i] = std::min(255, std::max(1, (standard[i] * scale + 50) / 100));
    return table;
}

// The standard Huffman tables (Annex K.3): code counts by length 1..16 and the
// first symbols; tables optimised for a picture differ in both.
struct HuffmanExpectation {
    int counts[16];
    int firstSymbols[12];
};
const HuffmanExpectation kDcLuminance = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const HuffmanExpectation kDcChrominance = {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                                           {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const HuffmanExpectation kAcLuminance = {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
                                         {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06}};
const HuffmanExpectation kAcChrominance = {{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
                                           {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41}};

struct HuffmanSeen {
    bool present = false;
    int counts[16] = {};
    int firstSymbols[12] = {};
};

// A JPEG file as libjpeg reads it back.
struct DecodedJpeg {
    std::string error;  // empty when the file could be read
    int width = 0;
    int height = 0;
    int components = 0;
    bool sawJfif = false;
    int densityUnit = -1;
    int xDensity = 0;
    int yDensity = 0;
    bool progressive = false;
    bool arithmetic = false;
    int sampling[3][2] = {};          // h, v of each component
    int quantTableOf[3] = {-1, -1, -1};
    bool quantPresent[NUM_QUANT_TBLS] = {};
    int quant[NUM_QUANT_TBLS][64] = {};  // natural order
    HuffmanSeen dc[NUM_HUFF_TBLS];
    HuffmanSeen ac[NUM_HUFF_TBLS];
    std::vector<uint8_t> pixels;  // rows from the top, `components` bytes a pixel

    const uint8_t* Pixel(int x, int y) const
    {
        return pixels.data() + (static_cast<size_t>(y) * width + x) * components;
    }
};

struct DecodeError {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void OnDecodeError(j_common_ptr cinfo)
{
    DecodeError* error = reinterpret_cast<DecodeError*>(cinfo->err);
    cinfo->err->format_message(cinfo, error->message);
    std::longjmp(error->jump, 1);
}

void CopyHuffman(const JHUFF_TBL* table, HuffmanSeen& seen)
{
    if (!table)
        return;
    seen.present = true;
    for (int i = 0; i < 16; ++i)
        seen.counts[i] = table->bits[i + 1];
    for (int i = 0; i < 12; ++i)
        seen.firstSymbols[i] = table->huffval[i];
}

// Everything that the longjmp may skip lives in `out`, made before setjmp.
void DecodeInto(const std::string& bytes, DecodedJpeg& out)
{
    jpeg_decompress_struct cinfo;
    DecodeError error;
    cinfo.err = jpeg_std_error(&error.base);
    error.base.error_exit = OnDecodeError;
    error.message[0] = '\0';
    if (setjmp(error.jump)) {
        out.error = error.message[0] ? error.message : "libjpeg error";
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);

    out.width = static_cast<int>(cinfo.image_width);
    out.height = static_cast<int>(cinfo.image_height);
    out.components = cinfo.num_components;
    out.sawJfif = cinfo.saw_JFIF_marker != 0;
    out.densityUnit = cinfo.density_unit;
    out.xDensity = cinfo.X_density;
    out.yDensity = cinfo.Y_density;
    out.progressive = cinfo.progressive_mode != 0;
    out.arithmetic = cinfo.arith_code != 0;
    for (int c = 0; c < cinfo.num_components && c < 3; ++c) {
        out.sampling[c][0] = cinfo.comp_info[c].h_samp_factor;
        out.sampling[c][1] = cinfo.comp_info[c].v_samp_factor;
        out.quantTableOf[c] = cinfo.comp_info[c].quant_tbl_no;
    }
    for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
        if (!cinfo.quant_tbl_ptrs[t])
            continue;
        out.quantPresent[t] = true;
        for (int i = 0; i < 64; ++i)
            out.quant[t][i] = cinfo.quant_tbl_ptrs[t]->quantval[i];
    }
    // As the file defines them: libjpeg fills in missing tables only when decoding starts.
    for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
        CopyHuffman(cinfo.dc_huff_tbl_ptrs[t], out.dc[t]);
        CopyHuffman(cinfo.ac_huff_tbl_ptrs[t], out.ac[t]);
    }

    // Chroma without interpolation across block rows, so that each band keeps its colour.
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    size_t rowBytes = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    out.pixels.resize(rowBytes * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + rowBytes * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
}

DecodedJpeg Decode(const std::string& bytes)
{
    DecodedJpeg out;
    DecodeInto(bytes, out);
    return out;
}

void ExpectHuffman(const HuffmanSeen& seen, const HuffmanExpectation& expected, const char* which)
{
    SCOPED_TRACE(which);
    ASSERT_TRUE(seen.present);
    EXPECT_EQ(std::vector<int>(seen.counts, seen.counts + 16), std::vector<int>(expected.counts, expected.counts + 16));
    EXPECT_EQ(std::vector<int>(seen.firstSymbols, seen.firstSymbols + 12),
              std::vector<int>(expected.firstSymbols, expected.firstSymbols + 12));
}

// Everything that does not depend on the pixels: JFIF at 96 by 96 dots per
// inch, sequential Huffman coding with the standard tables, the quality-40
// quantisation tables, and 2x2 chroma subsampling for colour.
void ExpectScreenshotFormat(const DecodedJpeg& jpeg, int components)
{
    ASSERT_EQ(jpeg.error, "");
    EXPECT_EQ(jpeg.components, components);
    EXPECT_TRUE(jpeg.sawJfif);
    EXPECT_EQ(jpeg.densityUnit, 1);
    EXPECT_EQ(jpeg.xDensity, 96);
    EXPECT_EQ(jpeg.yDensity, 96);
    EXPECT_FALSE(jpeg.progressive);
    EXPECT_FALSE(jpeg.arithmetic);

    const std::vector<int> luminance = ScaledTable(kLuminanceTable, 40);
    const std::vector<int> chrominance = ScaledTable(kChrominanceTable, 40);
    ASSERT_GE(jpeg.quantTableOf[0], 0);
    ASSERT_TRUE(jpeg.quantPresent[jpeg.quantTableOf[0]]);
    EXPECT_EQ(std::vector<int>(jpeg.quant[jpeg.quantTableOf[0]], jpeg.quant[jpeg.quantTableOf[0]] + 64), luminance);
    ExpectHuffman(jpeg.dc[0], kDcLuminance, "DC table 0");
    ExpectHuffman(jpeg.ac[0], kAcLuminance, "AC table 0");
    if (components == 1) {
        EXPECT_EQ(jpeg.sampling[0][0], 1);
        EXPECT_EQ(jpeg.sampling[0][1], 1);
        return;
    }
    EXPECT_EQ(jpeg.sampling[0][0], 2);
    EXPECT_EQ(jpeg.sampling[0][1], 2);
    for (int c = 1; c < 3; ++c) {
        EXPECT_EQ(jpeg.sampling[c][0], 1);
        EXPECT_EQ(jpeg.sampling[c][1], 1);
        ASSERT_GE(jpeg.quantTableOf[c], 0);
        ASSERT_TRUE(jpeg.quantPresent[jpeg.quantTableOf[c]]);
        EXPECT_EQ(std::vector<int>(jpeg.quant[jpeg.quantTableOf[c]], jpeg.quant[jpeg.quantTableOf[c]] + 64),
                  chrominance);
    }
    ExpectHuffman(jpeg.dc[1], kDcChrominance, "DC table 1");
    ExpectHuffman(jpeg.ac[1], kAcChrominance, "AC table 1");
}

// Whether the pixel at x, y is within tolerance of rgb (grey: of rgb[0]).
bool Near(const DecodedJpeg& jpeg, int x, int y, const int* rgb, int tolerance)
{
    const uint8_t* p = jpeg.Pixel(x, y);
    for (int c = 0; c < jpeg.components; ++c)
        if (std::abs(p[c] - rgb[c]) > tolerance)
            return false;
    return true;
}

std::string Describe(const DecodedJpeg& jpeg, int x, int y)
{
    const uint8_t* p = jpeg.Pixel(x, y);
    std::string text = "(" + std::to_string(x) + "," + std::to_string(y) + ") is";
    for (int c = 0; c < jpeg.components; ++c)
        text += " " + std::to_string(p[c]);
    return text;
}

uint64_t FileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return ~uint64_t(0);
    return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// ---------------------------------------------------------------------------
// Bitmaps made in memory: a top band of one colour over a bottom band of another.

// GreyRamp: entry i is grey i. Colours: a palette of colours. NearlyGrey: the
// ramp with its last entry tinted, which is as far from grey as any other.
enum class Palette { None, GreyRamp, Colours, NearlyGrey };

struct BitmapCase {
    const char* name;
    int bits;          // of the bitmap
    Palette palette;
    int top[3];        // red, green, blue; for a palette: the index (and grey value)
    int bottom[3];
    int components;    // of the file; 0: refused
    int tolerance;     // per sample, after decoding
};

std::ostream& operator<<(std::ostream& out, const BitmapCase& c)
{
    return out << c.name;
}

// Not multiples of 8 or 16: rows carry padding, and the last block row and
// column are partial. The bands meet on a block row, where JPEG keeps them apart.
constexpr int kWidth = 50;
constexpr int kHeight = 40;
constexpr int kTopRows = 16;

class DibBitmap {
public:
    explicit DibBitmap(const BitmapCase& c)
    {
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colors[256];
        } info = {};
        info.header.biSize = sizeof(BITMAPINFOHEADER);
        info.header.biWidth = kWidth;
        info.header.biHeight = kHeight;  // bottom-up: the first row in memory is the bottom one
        info.header.biPlanes = 1;
        info.header.biBitCount = static_cast<WORD>(c.bits);
        info.header.biCompression = BI_RGB;
        int entries = c.bits <= 8 ? 1 << c.bits : 0;
        for (int i = 0; i < entries; ++i) {
            RGBQUAD& q = info.colors[i];
            q.rgbRed = q.rgbGreen = q.rgbBlue = static_cast<BYTE>(i);
            if (c.palette == Palette::Colours) {
                q.rgbGreen = static_cast<BYTE>(255 - i);
                q.rgbBlue = static_cast<BYTE>(i * 7);
            } else if (c.palette == Palette::NearlyGrey && i == entries - 1) {
                q.rgbRed = 0;
            }
        }
        HDC screen = GetDC(NULL);
        m_bitmap = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &m_bits, NULL, 0);
        ReleaseDC(NULL, screen);
        if (!m_bitmap)
            return;
        m_stride = ((kWidth * c.bits + 31) / 32) * 4;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                Put(c.bits, x, y, y < kTopRows ? c.top : c.bottom);
        GdiFlush();
    }
    ~DibBitmap()
    {
        if (m_bitmap)
            DeleteObject(m_bitmap);
    }
    DibBitmap(const DibBitmap&) = delete;
    DibBitmap& operator=(const DibBitmap&) = delete;

    HBITMAP handle() const { return m_bitmap; }

private:
    void Put(int bits, int x, int fromTop, const int* value)
    {
        uint8_t* row = static_cast<uint8_t*>(m_bits) + static_cast<size_t>(kHeight - 1 - fromTop) * m_stride;
        switch (bits) {
        case 32:
            row[x * 4 + 3] = 0;
            // fall through
        case 24: {
            uint8_t* p = row + x * (bits / 8);
            p[0] = static_cast<uint8_t>(value[2]);
            p[1] = static_cast<uint8_t>(value[1]);
            p[2] = static_cast<uint8_t>(value[0]);
            break;
        }
        case 16: {  // 5-5-5
            uint16_t v = static_cast<uint16_t>(((value[0] >> 3) << 10) | ((value[1] >> 3) << 5) | (value[2] >> 3));
            std::memcpy(row + x * 2, &v, 2);
            break;
        }
        case 8:
            row[x] = static_cast<uint8_t>(value[0]);
            break;
        case 4: {
            int shift = x % 2 ? 0 : 4;
            row[x / 2] = static_cast<uint8_t>((row[x / 2] & ~(0xF << shift)) | (value[0] << shift));
            break;
        }
        case 1: {
            int bit = 7 - x % 8;
            row[x / 8] = static_cast<uint8_t>((row[x / 8] & ~(1 << bit)) | (value[0] << bit));
            break;
        }
        }
    }

    HBITMAP m_bitmap = NULL;
    void* m_bits = nullptr;
    int m_stride = 0;
};

const BitmapCase kBitmapCases[] = {
    // Colour bands that a red-blue swap or upside-down rows would give away.
    {"Rgb24", 24, Palette::None, {200, 30, 30}, {30, 180, 60}, 3, 8},
    {"Rgb32", 32, Palette::None, {200, 30, 30}, {30, 180, 60}, 3, 8},
    {"Rgb16", 16, Palette::None, {200, 32, 32}, {32, 176, 64}, 3, 10},
    {"Grey8", 8, Palette::GreyRamp, {200}, {60}, 1, 4},
    {"Grey4", 4, Palette::GreyRamp, {15}, {0}, 1, 3},
    // Samples 1 and 0 are one step apart, which quality 40 does not keep.
    {"Grey1", 1, Palette::GreyRamp, {1}, {0}, 1, 2},
    {"Colour8", 8, Palette::Colours, {200}, {60}, 0, 0},
    {"NearlyGrey8", 8, Palette::NearlyGrey, {200}, {60}, 0, 0},
    {"NearlyGrey4", 4, Palette::NearlyGrey, {15}, {0}, 0, 0},
};

class PictureSave : public ::testing::TestWithParam<BitmapCase> {};

TEST_P(PictureSave, WritesTheScreenshotFormatOrRefusesAColourPalette)
{
    const BitmapCase& c = GetParam();
    ScratchDir dir(std::string("capture_") + c.name);
    DibBitmap bitmap(c);
    ASSERT_TRUE(bitmap.handle());

    CPicture picture;
    picture.SetJpegQuality(40);
    ASSERT_TRUE(picture.CreateFromHBITMAP(bitmap.handle()));
    std::string path = dir / "shot.jpg";
    WriteBytes(path, "what was here before");

    if (c.components == 0) {
        EXPECT_FALSE(picture.Save(path.c_str()));
        EXPECT_TRUE(Exists(path));
        EXPECT_EQ(FileSize(path), 0u);
        return;
    }
    ASSERT_TRUE(picture.Save(path.c_str()));
    DecodedJpeg jpeg = Decode(ReadBytes(path));
    ExpectScreenshotFormat(jpeg, c.components);
    ASSERT_EQ(jpeg.width, kWidth);
    ASSERT_EQ(jpeg.height, kHeight);
    int mismatches = 0;
    std::string first;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (!Near(jpeg, x, y, y < kTopRows ? c.top : c.bottom, c.tolerance) && mismatches++ == 0)
                first = Describe(jpeg, x, y);
    EXPECT_EQ(mismatches, 0) << "first: " << first;
}

// The test names start with "capture" so that `ctest -R capture` picks them.
INSTANTIATE_TEST_SUITE_P(capture, PictureSave, ::testing::ValuesIn(kBitmapCases),
                         [](const ::testing::TestParamInfo<BitmapCase>& info) { return info.param.name; });

struct FailedSaveCase {
    const char* name;
    bool pixels;           // a picture made from a bitmap, or none (CreateFromHBITMAP(NULL))
    const char* fileName;  // in the scratch folder
    bool fileLeft;         // an empty file stays behind (opened before encoding), or none at all
};

std::ostream& operator<<(std::ostream& out, const FailedSaveCase& c)
{
    return out << c.name;
}

const FailedSaveCase kFailedSaveCases[] = {
    {"NoPixels", false, "shot.jpg", true},
    {"MissingFolder", true, "no such folder\\shot.jpg", false},
};

class PictureSaveFails : public ::testing::TestWithParam<FailedSaveCase> {};

TEST_P(PictureSaveFails, ReturnsFalse)
{
    const FailedSaveCase& c = GetParam();
    ScratchDir dir(std::string("capture_") + c.name);
    DibBitmap bitmap(kBitmapCases[0]);
    CPicture picture;
    picture.SetJpegQuality(40);
    EXPECT_EQ(picture.CreateFromHBITMAP(c.pixels ? bitmap.handle() : NULL), c.pixels);
    EXPECT_EQ(picture.IsValid(), c.pixels);
    std::string path = dir / c.fileName;
    if (c.fileLeft)
        WriteBytes(path, "what was here before");

    EXPECT_FALSE(picture.Save(path.c_str()));
    EXPECT_EQ(Exists(path), c.fileLeft);
    if (c.fileLeft) {
        EXPECT_EQ(FileSize(path), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(capture, PictureSaveFails, ::testing::ValuesIn(kFailedSaveCases),
                         [](const ::testing::TestParamInfo<FailedSaveCase>& info) { return info.param.name; });

// A file that takes no writes: libjpeg's error comes back as false, in the
// middle of the rows (the output is larger than libjpeg's buffer), and the
// file keeps what it held.
TEST(capture, WriteJpegReturnsFalseOnAWriteError)
{
    ScratchDir dir("capture_write_error");
    std::string path = dir / "shot.jpg";
    WriteBytes(path, "what was here before");
    const int size = 256;
    std::vector<uint8_t> noise(size * size);
    uint32_t state = 1;
    for (uint8_t& sample : noise) {
        state = state * 1103515245u + 12345u;
        sample = static_cast<uint8_t>(state >> 24);
    }
    JpegSource source;
    source.width = source.height = size;
    source.components = 1;
    for (int y = 0; y < size; ++y)
        source.rows.push_back(noise.data() + y * size);

    std::FILE* readOnly = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(readOnly);
    EXPECT_FALSE(WriteJpeg(readOnly, source, 40));
    std::fclose(readOnly);
    EXPECT_EQ(ReadBytes(path), "what was here before");
}

// ---------------------------------------------------------------------------
// kvBugReporter's screenshot of a screen with known bands at the top and the bottom.

constexpr int kBandHeight = 16;

// Topmost borderless windows of one colour each, painted with their class brush.
class ColourBands {
public:
    ColourBands()
    {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.hCursor = LoadCursor(NULL, IDC_ARROW);
        int width = GetSystemMetrics(SM_CXSCREEN);
        int height = GetSystemMetrics(SM_CYSCREEN);
        const struct {
            const char* className;
            COLORREF colour;
            int y;
        } bands[] = {{"CaptureTestRed", RGB(255, 0, 0), 0}, {"CaptureTestBlue", RGB(0, 0, 255), height - kBandHeight}};
        for (const auto& band : bands) {
            HBRUSH brush = CreateSolidBrush(band.colour);
            m_brushes.push_back(brush);
            wc.hbrBackground = brush;
            wc.lpszClassName = band.className;
            RegisterClassA(&wc);
            m_classes.push_back(band.className);
            HWND window = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, band.className, "",
                                          WS_POPUP, 0, band.y, width, kBandHeight, NULL, NULL, wc.hInstance, NULL);
            if (window) {
                ShowWindow(window, SW_SHOWNOACTIVATE);
                UpdateWindow(window);
                m_windows.push_back(window);
            }
        }
    }
    ~ColourBands()
    {
        for (HWND window : m_windows)
            DestroyWindow(window);
        Pump();
        for (const char* name : m_classes)
            UnregisterClassA(name, GetModuleHandleA(NULL));
        for (HBRUSH brush : m_brushes)
            DeleteObject(brush);
    }
    ColourBands(const ColourBands&) = delete;
    ColourBands& operator=(const ColourBands&) = delete;

    // Waits until the screen shows both bands.
    bool WaitUntilShown(DWORD timeoutMs) const
    {
        if (m_windows.size() != 2)
            return false;
        int width = GetSystemMetrics(SM_CXSCREEN);
        int height = GetSystemMetrics(SM_CYSCREEN);
        for (DWORD waited = 0;; waited += 10) {
            Pump();
            HDC screen = GetDC(NULL);
            bool shown = GetPixel(screen, width / 2, 0) == RGB(255, 0, 0) &&
                         GetPixel(screen, width / 2, height - 1) == RGB(0, 0, 255);
            ReleaseDC(NULL, screen);
            if (shown)
                return true;
            if (waited >= timeoutMs)
                return false;
            Sleep(10);
        }
    }

    static void Pump()
    {
        MSG msg;
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }

private:
    std::vector<HWND> m_windows;
    std::vector<HBRUSH> m_brushes;
    std::vector<const char*> m_classes;
};

TEST(capture, ReporterWritesTheScreenAsSshotJpgOnNewReport)
{
    ScratchDir dir("capture_program");
    std::string program = dir / "kvBugReporter.exe";
    ASSERT_TRUE(CopyFileA(ProgramFromEnvironment("KV_REPORTER_EXE").c_str(), program.c_str(), FALSE));

    RunningProgram reporter;
    ASSERT_TRUE(reporter.Start(program, "", dir.path()));
    HWND frame = WaitForWindow(reporter.ProcessId(), NULL, "kvBugReporter MainWnd", 30000, false);
    ASSERT_TRUE(frame) << "no frame window";
    EXPECT_FALSE(IsWindowVisible(frame));

    ColourBands bands;
    ASSERT_TRUE(bands.WaitUntilShown(10000)) << "the bands did not reach the screen";

    ASSERT_TRUE(PostMessageA(frame, reporter::kTrayMessage, reporter::kTrayId, WM_LBUTTONDBLCLK));
    HWND dialog = WaitForWindow(reporter.ProcessId(), "#32770", "Bug Report", 30000);
    if (!dialog)
        SaveScreenshot("capture_no_dialog");
    ASSERT_TRUE(dialog) << "no Bug Report dialog";

    // The screenshot is written before the dialog comes up.
    std::string shot = dir / "sshot.jpg";
    ASSERT_TRUE(Exists(shot));
    DecodedJpeg jpeg = Decode(ReadBytes(shot));
    ExpectScreenshotFormat(jpeg, 3);
    EXPECT_EQ(jpeg.width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(jpeg.height, GetSystemMetrics(SM_CYSCREEN));
    if (jpeg.error.empty() && jpeg.width > 0 && jpeg.height > 0) {
        const int red[3] = {255, 0, 0};
        const int blue[3] = {0, 0, 255};
        EXPECT_TRUE(Near(jpeg, jpeg.width / 2, 0, red, 10)) << Describe(jpeg, jpeg.width / 2, 0);
        EXPECT_TRUE(Near(jpeg, jpeg.width / 2, jpeg.height - 1, blue, 10))
            << Describe(jpeg, jpeg.width / 2, jpeg.height - 1);
    }

    PressButton(dialog, IDCANCEL);
    EXPECT_TRUE(WaitForWindowGone(dialog, 10000));
    ASSERT_TRUE(PostMessageA(frame, WM_COMMAND, reporter::kExit, 0));
    DWORD exitCode = 1234;
    ASSERT_TRUE(reporter.WaitForExit(15000, &exitCode)) << "kvBugReporter did not end";
    EXPECT_EQ(exitCode, 0u);
}

// ---------------------------------------------------------------------------
// The capture straight into the picture writes, byte for byte, the JPEG that the
// bitmap route (a compatible bitmap, then GetDIBits into the picture) writes for
// the same screen, and that libjpeg writes from the same pixels with the
// screenshot's settings, the rows turned into red-green-blue first.

constexpr int kPatternWidth = 301;   // rows padded to four bytes
constexpr int kPatternHeight = 203;  // more than three strips of the capture

std::vector<uint8_t> g_pattern;  // top-down blue-green-red rows, kPatternWidth * 3 each

LRESULT CALLBACK PatternProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_PAINT)
        return DefWindowProcA(window, message, wParam, lParam);
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    BITMAPINFOHEADER header = {sizeof(BITMAPINFOHEADER), kPatternWidth, -kPatternHeight, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<uint8_t> padded(static_cast<size_t>((kPatternWidth * 3 + 3) / 4 * 4) * kPatternHeight);
    for (int y = 0; y < kPatternHeight; ++y)
        std::memcpy(&padded[static_cast<size_t>(y) * ((kPatternWidth * 3 + 3) / 4 * 4)],
                    &g_pattern[static_cast<size_t>(y) * kPatternWidth * 3], kPatternWidth * 3);
    SetDIBitsToDevice(dc, 0, 0, kPatternWidth, kPatternHeight, 0, 0, 0, kPatternHeight, padded.data(),
                      reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS);
    EndPaint(window, &paint);
    return 0;
}

// libjpeg with the screenshot's settings and nothing of the tool's code.
std::string ReferenceJpeg(const std::vector<uint8_t>& bgrTopDown, int width, int height, const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return std::string();
    jpeg_compress_struct cinfo;
    jpeg_error_mgr error;
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 40, FALSE);
    cinfo.density_unit = 1;
    cinfo.X_density = 96;
    cinfo.Y_density = 96;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        const uint8_t* bgr = &bgrTopDown[static_cast<size_t>(y) * width * 3];
        for (int x = 0; x < width; ++x) {
            rgb[x * 3] = bgr[x * 3 + 2];
            rgb[x * 3 + 1] = bgr[x * 3 + 1];
            rgb[x * 3 + 2] = bgr[x * 3];
        }
        JSAMPROW row = rgb.data();
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(file);
    return ReadBytes(path);
}

TEST(capture, CaptureWindowWritesTheSameJpegAsTheBitmapRoute)
{
    ScratchDir dir("capture_identity");
    g_pattern.resize(static_cast<size_t>(kPatternWidth) * kPatternHeight * 3);
    uint32_t state = 7;
    for (int y = 0; y < kPatternHeight; ++y)
        for (int x = 0; x < kPatternWidth; ++x) {
            state = state * 1103515245u + 12345u;
            uint8_t* p = &g_pattern[(static_cast<size_t>(y) * kPatternWidth + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / kPatternWidth);                  // blue: a ramp
            p[1] = static_cast<uint8_t>(y * 255 / kPatternHeight);                 // green: a ramp
            p[2] = static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 160 + (state >> 28));  // red: squares and noise
        }
    WNDCLASSA wc = {};
    wc.lpfnWndProc = PatternProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "CaptureTestPattern";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, wc.lpszClassName, "", WS_POPUP,
                                  40, 40, kPatternWidth, kPatternHeight, NULL, NULL, wc.hInstance, NULL);
    ASSERT_TRUE(window);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    UpdateWindow(window);
    // Shown when the screen holds the pattern's last pixel.
    const uint8_t* last = &g_pattern[g_pattern.size() - 3];
    bool shown = false;
    for (int i = 0; i < 500 && !shown; ++i) {
        ColourBands::Pump();
        HDC dc = GetDC(window);
        shown = GetPixel(dc, kPatternWidth - 1, kPatternHeight - 1) == RGB(last[2], last[1], last[0]);
        ReleaseDC(window, dc);
        if (!shown)
            Sleep(10);
    }
    ASSERT_TRUE(shown) << "the pattern did not reach the screen";

    CPicture direct;
    direct.SetJpegQuality(40);
    ASSERT_TRUE(direct.CaptureWindow(window));
    ASSERT_TRUE(direct.Save((dir / "direct.jpg").c_str()));

    HBITMAP bitmap = CaptureWindow(window);
    ASSERT_TRUE(bitmap);
    CPicture viaBitmap;
    viaBitmap.SetJpegQuality(40);
    ASSERT_TRUE(viaBitmap.CreateFromHBITMAP(bitmap));
    ASSERT_TRUE(viaBitmap.Save((dir / "bitmap.jpg").c_str()));
    DeleteObject(bitmap);
    DestroyWindow(window);
    ColourBands::Pump();
    UnregisterClassA(wc.lpszClassName, wc.hInstance);

    std::string directBytes = ReadBytes(dir / "direct.jpg");
    std::string reference = ReferenceJpeg(g_pattern, kPatternWidth, kPatternHeight, dir / "reference.jpg");
    ASSERT_FALSE(reference.empty());
    EXPECT_TRUE(directBytes == ReadBytes(dir / "bitmap.jpg")) << "differs from the bitmap route's file";
    EXPECT_TRUE(directBytes == reference) << "differs from libjpeg's own file of the same pixels";
    DecodedJpeg jpeg = Decode(directBytes);
    ExpectScreenshotFormat(jpeg, 3);
}

}  // namespace
