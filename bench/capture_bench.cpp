// Prices the screenshot of a report run: CaptureWindow, CPicture and Save of the
// whole screen, beside a plain libjpeg-turbo encode of the same pixels with the
// same settings. bench/run-capture-bench runs it; nothing here is a test.
//
//   capture_bench scene FOLDER             shows a desktop-like picture over the whole
//                                          screen, writes FOLDER\scene.ready once it is
//                                          on the screen, and stays until `end`
//   capture_bench end                      ends a running scene
//   capture_bench time REPS FOLDER         REPS interleaved rounds of both; medians
//   capture_bench memory capture FOLDER    memory of one CaptureWindow + CPicture + Save
//   capture_bench memory reference FOLDER  memory of one encode of the pixels that `time`
//                                          left in FOLDER\pixels.bgr
//
// Results go to standard output as key=value lines.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ScreenCapture.h"
#include "capture_floor.h"

// After windows.h, which then defines 'boolean' and INT32 for jconfig.h.
#include <jpeglib.h>

// libjpeg-turbo's run-time choice of its SIMD code (not in its public headers).
extern "C" {
// PrintSimd prints what each of these returns, so the output shows which stages of the reference
// encode take libjpeg-turbo's SIMD path on the machine that ran it.
int jsimd_can_rgb_ycc(void);
int jsimd_can_h2v2_downsample(void);
int jsimd_can_fdct_islow(void);
int jsimd_can_quantize(void);
int jsimd_can_huff_encode_one_block(void);
}

namespace {

// Every encode here uses this one value: ReferenceEncode, CaptureAndSave, WarmUp and
// MeasureCapture. The tool's file and the reference file therefore differ only in how they were
// made, which is what lets TimeBoth compare them byte for byte.
constexpr int kQuality = 40;  // what a report run uses
// A named event is how two processes share one signal: ShowScene creates it and waits on it, and
// EndScene, run as a separate process, opens it by this name and sets it.
const char kSceneEndEvent[] = "kvCaptureBenchSceneEnd";

// Returns milliseconds from the performance counter. The static initializer reads the frequency
// once, so each later call makes only one QueryPerformanceCounter call. For example, a counter of
// 3,000,000 at a 10 MHz frequency gives 300.0 ms.
double Now()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return double(counter.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

// Takes its argument by value, so sorting leaves the caller's vector in round order. An odd count
// takes the middle value; an even count averages the two middle values ({4,1,3,2} sorts to
// {1,2,3,4} and gives 2.5). An empty vector gives 0.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Counters for this process. If GetProcessMemoryInfo fails, the zero-initialized struct comes
// back, so every figure reads 0.
PROCESS_MEMORY_COUNTERS Memory()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    return counters;
}

// Prints four key=value lines under the stage prefix; for example, stage "before" yields
// before_ws, before_peak_ws, before_pagefile and before_peak_pagefile, all in bytes.
void PrintMemory(const char* stage, const PROCESS_MEMORY_COUNTERS& m)
{
    std::printf("%s_ws=%lu\n%s_peak_ws=%lu\n%s_pagefile=%lu\n%s_peak_pagefile=%lu\n", stage,
                static_cast<unsigned long>(m.WorkingSetSize), stage, static_cast<unsigned long>(m.PeakWorkingSetSize),
                stage, static_cast<unsigned long>(m.PagefileUsage), stage,
                static_cast<unsigned long>(m.PeakPagefileUsage));
}

// Reads the whole file in 64 KiB chunks. A missing or unreadable file gives an empty string, and
// TimeBoth's identical checks treat that as a mismatch.
std::string ReadFile(const std::string& path)
{
    std::string data;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
            data.append(buffer, got);
        std::fclose(f);
    }
    return data;
}

// ---------------------------------------------------------------------------
// The reference: the pixels in a bottom-up 24-bit DIB, encoded with the
// settings of a report run and nothing else.

struct Pixels {
    int width = 0;
    int height = 0;
    // Bytes per stored row, padded to a multiple of 4 as DIB rows are.
    size_t stride = 0;
    // Points at the first stored row, which is the bottom row of the picture. The struct does not
    // own the buffer.
    const uint8_t* bottomUp = nullptr;
};

// Encodes into path; when samples is given, notes the working set after each
// strip of rows (libjpeg has all its buffers by then).
bool ReferenceEncode(const char* path, const Pixels& pixels, std::vector<SIZE_T>* samples)
{
    // Binary mode, so the C runtime does not alter the JPEG bytes on their way to the file.
    std::FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr error;
    cinfo.err = jpeg_std_error(&error);  // a libjpeg error ends the bench
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(pixels.width);
    cinfo.image_height = static_cast<JDIMENSION>(pixels.height);
    cinfo.input_components = 3;
    // Lets the DIB's B,G,R byte order go straight into the encoder, with no channel swap.
    cinfo.in_color_space = JCS_EXT_BGR;
    // Must follow in_color_space, because the defaults pick the JPEG colour space from it; the
    // settings after this call override those defaults.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kQuality, FALSE);
    // density_unit 1 means dots per inch, so the JFIF header records 96 x 96 dpi, the same as the
    // floor encode.
    cinfo.density_unit = 1;
    cinfo.X_density = 96;
    cinfo.Y_density = 96;
    jpeg_start_compress(&cinfo, TRUE);
    // Maps JPEG scanline y, counted from the top, to stored row height-1-y. With a height of 1080,
    // scanline 0 reads stored row 1079.
    std::vector<JSAMPROW> rows(static_cast<size_t>(pixels.height));
    for (int y = 0; y < pixels.height; ++y)
        rows[y] = const_cast<JSAMPROW>(pixels.bottomUp + static_cast<size_t>(pixels.height - 1 - y) * pixels.stride);
    // When sampling, rows go in 64 at a time so the working set can be noted between strips;
    // otherwise all rows go in one call. For example, 1080 rows make 17 strips: 16 of 64 rows and
    // a last one of 56.
    const JDIMENSION strip = samples ? 64 : cinfo.image_height;
    while (cinfo.next_scanline < cinfo.image_height) {
        JDIMENSION count = std::min(strip, cinfo.image_height - cinfo.next_scanline);
        // jpeg_write_scanlines advances next_scanline by the rows it accepted, so each call starts
        // at the first row not yet written.
        jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline, count);
        if (samples)
            samples->push_back(Memory().WorkingSetSize);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // fclose flushes the last bytes, so a failed flush counts as a failed encode.
    return std::fclose(file) == 0;
}

// The screen as CPicture holds it: a 24-bit bottom-up copy of the captured bitmap.
std::vector<uint8_t> GrabLikeCPicture(Pixels& pixels)
{
    // The caller has to keep the returned vector alive for as long as it uses pixels, because
    // pixels.bottomUp points into that vector's buffer; returning the vector does not move its
    // buffer.
    std::vector<uint8_t> bits;
    HBITMAP bitmap = CaptureWindow(GetDesktopWindow());
    BITMAP info = {};
    if (!bitmap || !GetObjectA(bitmap, sizeof(info), &info))
        return bits;
    pixels.width = info.bmWidth;
    pixels.height = info.bmHeight;
    // Rows are padded to 4 bytes. A width of 1366 gives (1366*24+31)/32*4 = 4100 bytes, against
    // 4098 unpadded.
    pixels.stride = ((size_t(info.bmWidth) * 24 + 31) / 32) * 4;
    bits.assign(pixels.stride * pixels.height, 0);
    // A positive height asks for a bottom-up DIB; 24 bits with BI_RGB matches the stride computed
    // above.
    BITMAPINFOHEADER header = {sizeof(BITMAPINFOHEADER), info.bmWidth, info.bmHeight, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    HDC screen = GetDC(NULL);
    // Converts the captured bitmap into the 24-bit layout in bits. Because the buffer was
    // zero-filled, any rows it does not fill stay black.
    GetDIBits(screen, bitmap, 0, static_cast<UINT>(info.bmHeight), bits.data(), reinterpret_cast<BITMAPINFO*>(&header),
              DIB_RGB_COLORS);
    ReleaseDC(NULL, screen);
    DeleteObject(bitmap);
    pixels.bottomUp = bits.data();
    return bits;
}

// ---------------------------------------------------------------------------
// What a report run does with the screen (ReportRun, without its short wait):
// CPicture::CaptureWindow of the desktop, then Save.

struct CaptureTimes {
    // All three are in milliseconds. CaptureAndSave leaves picture at 0, because the CPicture work
    // happens inside the capture interval.
    double capture = 0;
    double picture = 0;
    double save = 0;
    double total() const { return capture + picture + save; }
};

// One screenshot done the way a report run does it. times may be null, as it is for the warm-up
// round.
bool CaptureAndSave(const char* path, CaptureTimes* times)
{
    double t0 = Now();
    CPicture picture;
    picture.SetJpegQuality(kQuality);
    if (!picture.CaptureWindow(GetDesktopWindow()))
        return false;
    // capture covers construction, setting the quality and CaptureWindow; save, measured from
    // here, covers Save and Destroy.
    double t1 = Now();
    bool saved = picture.Save(path);
    picture.Destroy();
    double t2 = Now();
    if (times)
        *times = {t1 - t0, 0, t2 - t1};
    return saved;
}

// simd_built reports the build-time WITH_SIMD setting; the following lines report what the library
// chose at run time.
void PrintSimd()
{
#ifdef WITH_SIMD
    std::printf("simd_built=1\n");
#else
    std::printf("simd_built=0\n");
#endif
    std::printf("simd_rgb_ycc=%d\nsimd_downsample=%d\nsimd_fdct=%d\nsimd_quantize=%d\nsimd_huffman=%d\n",
                jsimd_can_rgb_ycc(), jsimd_can_h2v2_downsample(), jsimd_can_fdct_islow(), jsimd_can_quantize(),
                jsimd_can_huff_encode_one_block());
}

int TimeBoth(int reps, const std::string& folder)
{
    std::string capturePath = folder + "\\capture.jpg";
    std::string referencePath = folder + "\\reference.jpg";
    Pixels pixels;
    // The screen is grabbed once, and every reference round encodes these same pixels, so
    // reference times contain no screen grab.
    std::vector<uint8_t> bits = GrabLikeCPicture(pixels);
    if (bits.empty())
        return 1;
    // One round of each first: code and file system warm.
    if (!CaptureAndSave(capturePath.c_str(), nullptr) || !ReferenceEncode(referencePath.c_str(), pixels, nullptr))
        return 1;
    // The floor capture is also run once before timing, so its first round does not carry its load
    // cost.
    std::string floorPath = folder + "\\floor.jpg";
    if (!FloorCapture(floorPath.c_str()))
        return 1;
    std::vector<double> capture, picture, save, total, reference, floor;
    // Each round runs the tool's capture, then the floor, then the reference, so a drift in
    // machine load touches all three alike; the medians then drop the outlying rounds.
    for (int i = 0; i < reps; ++i) {
        CaptureTimes t;
        if (!CaptureAndSave(capturePath.c_str(), &t))
            return 1;
        capture.push_back(t.capture);
        picture.push_back(t.picture);
        save.push_back(t.save);
        total.push_back(t.total());
        double f0 = Now();
        if (!FloorCapture(floorPath.c_str()))
            return 1;
        floor.push_back(Now() - f0);
        double r0 = Now();
        if (!ReferenceEncode(referencePath.c_str(), pixels, nullptr))
            return 1;
        reference.push_back(Now() - r0);
    }
    // Writes the stored rows as they are, bottom-up and with padding, stride*height bytes in all.
    // MeasureReference reads them back and accepts them only if the screen size still gives that
    // same byte count.
    if (std::FILE* raw = std::fopen((folder + "\\pixels.bgr").c_str(), "wb")) {
        std::fwrite(bits.data(), 1, bits.size(), raw);
        std::fclose(raw);
    }
    // Both files compared are the ones written in the last round.
    std::string ours = ReadFile(capturePath);
    std::string theirs = ReadFile(referencePath);
    std::printf("width=%d\nheight=%d\nreps=%d\n", pixels.width, pixels.height, reps);
    std::printf("capture_total_ms=%.2f\ncapture_window_ms=%.2f\ncapture_picture_ms=%.2f\ncapture_save_ms=%.2f\n",
                Median(total), Median(capture), Median(picture), Median(save));
    // main passes a reps value of at least 1, so these vectors are never empty when min_element is
    // dereferenced.
    std::printf("capture_total_min_ms=%.2f\nreference_min_ms=%.2f\n", *std::min_element(total.begin(), total.end()),
                *std::min_element(reference.begin(), reference.end()));
    // ratio is the median total divided by the median reference; for example, 90 ms against 60 ms
    // prints 1.500.
    std::printf("reference_ms=%.2f\nratio=%.3f\n", Median(reference), Median(total) / Median(reference));
    // identical is 1 only when the tool's file is non-empty and equal byte for byte to the
    // reference file.
    std::printf("jpeg_bytes=%zu\nreference_bytes=%zu\nidentical=%d\n", ours.size(), theirs.size(),
                !ours.empty() && ours == theirs ? 1 : 0);
    std::string floorFile = ReadFile(floorPath);
    std::printf("floor_ms=%.2f\nfloor_min_ms=%.2f\nfloor_ratio=%.3f\nfloor_identical=%d\n", Median(floor),
                *std::min_element(floor.begin(), floor.end()), Median(total) / Median(floor),
                !ours.empty() && ours == floorFile ? 1 : 0);
    PrintSimd();
    return 0;
}

// The code that the measured run uses, run once on a small part of the screen,
// so that loading it does not count as the run's memory.
void WarmUp(const std::string& folder)
{
    // Copies a 64 x 64 corner of the screen, which is enough to run the capture and encode code
    // once.
    HDC screen = GetDC(GetDesktopWindow());
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP small = CreateCompatibleBitmap(screen, 64, 64);
    HGDIOBJ old = SelectObject(memory, small);
    BitBlt(memory, 0, 0, 64, 64, screen, 0, 0, SRCCOPY);
    SelectObject(memory, old);
    DeleteDC(memory);
    ReleaseDC(GetDesktopWindow(), screen);
    {
        CPicture picture;
        picture.SetJpegQuality(kQuality);
        // The bitmap has already been deselected from the memory DC. The inner block ends
        // picture's life before DeleteObject(small) runs.
        picture.CreateFromHBITMAP(small);
        picture.Save((folder + "\\warmup.jpg").c_str());
    }
    DeleteObject(small);

    // Mid-grey pixels; 64*3 = 192 bytes is already a multiple of 4, so rows need no padding.
    std::vector<uint8_t> bits(64 * 64 * 3, 128);
    Pixels pixels;
    pixels.width = pixels.height = 64;
    pixels.stride = 64 * 3;
    pixels.bottomUp = bits.data();
    ReferenceEncode((folder + "\\warmup.jpg").c_str(), pixels, nullptr);
    // Both warm-up encodes write the same name in turn; deleting it keeps warm-up output out of
    // the folder.
    DeleteFileA((folder + "\\warmup.jpg").c_str());
}

int MeasureCapture(const std::string& folder)
{
    WarmUp(folder);
    std::string path = folder + "\\capture.jpg";
    // Snapshots at each stage, taken after warming up, so each difference belongs to one step: the
    // grab, Save, and Destroy.
    PROCESS_MEMORY_COUNTERS before = Memory();
    CPicture picture;
    picture.SetJpegQuality(kQuality);
    bool made = picture.CaptureWindow(GetDesktopWindow());
    PROCESS_MEMORY_COUNTERS afterCapture = Memory();
    bool saved = picture.Save(path.c_str());
    PROCESS_MEMORY_COUNTERS afterSave = Memory();
    picture.Destroy();
    PROCESS_MEMORY_COUNTERS end = Memory();
    // width and height come from the screen metrics, not from the picture.
    std::printf("made=%d\nsaved=%d\nwidth=%d\nheight=%d\n", made, saved, GetSystemMetrics(SM_CXSCREEN),
                GetSystemMetrics(SM_CYSCREEN));
    PrintMemory("before", before);
    PrintMemory("after_capture", afterCapture);
    PrintMemory("after_save", afterSave);
    PrintMemory("end", end);
    return made && saved ? 0 : 1;
}

// The encode alone, on the pixels that `time` left in FOLDER\pixels.bgr: no
// screen grab in this process, so the peak is the picture and the encoder.
int MeasureReference(const std::string& folder)
{
    WarmUp(folder);
    Pixels pixels;
    pixels.width = GetSystemMetrics(SM_CXSCREEN);
    pixels.height = GetSystemMetrics(SM_CYSCREEN);
    // Uses the same stride formula as GrabLikeCPicture, so the expected size matches pixels.bgr
    // whenever the screen size is unchanged.
    pixels.stride = ((size_t(pixels.width) * 24 + 31) / 32) * 4;
    std::string path = folder + "\\reference.jpg";
    // Taken before the pixel buffer is allocated, so after_load includes that buffer.
    PROCESS_MEMORY_COUNTERS before = Memory();
    std::vector<uint8_t> bits(pixels.stride * pixels.height);
    std::FILE* in = std::fopen((folder + "\\pixels.bgr").c_str(), "rb");
    size_t got = in ? std::fread(bits.data(), 1, bits.size(), in) : 0;
    if (in)
        std::fclose(in);
    if (got != bits.size()) {
        std::fprintf(stderr, "capture_bench: no pixels from `time` in %s\\pixels.bgr\n", folder.c_str());
        return 1;
    }
    pixels.bottomUp = bits.data();
    PROCESS_MEMORY_COUNTERS afterLoad = Memory();
    std::vector<SIZE_T> samples;
    // Reserved up front so that no push_back during the encode reallocates and shows up in the
    // samples; 1024 strips cover 65,536 rows.
    samples.reserve(1024);
    bool saved = ReferenceEncode(path.c_str(), pixels, &samples);
    PROCESS_MEMORY_COUNTERS afterSave = Memory();
    std::printf("saved=%d\nwidth=%d\nheight=%d\n", saved, pixels.width, pixels.height);
    PrintMemory("before", before);
    PrintMemory("after_load", afterLoad);
    PrintMemory("after_save", afterSave);
    // The largest working set seen between strips, with the encoder's buffers in place.
    SIZE_T most = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
    std::printf("encode_ws_max=%lu\n", static_cast<unsigned long>(most));
    return saved ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The scene: what a user's screen might show when they ask for a report - a
// wallpaper with photographic detail, windows with text, a dark editor, a
// picture viewer and a taskbar. Drawn once into a DIB, painted from there.

uint32_t g_random = 12345;
// Steps g_random and maps it to the range -amplitude..amplitude. With amplitude 6, the modulus 13
// gives 0..12, which becomes -6..6. The fixed seed draws the same scene every time.
int Noise(int amplitude)
{
    g_random = g_random * 1103515245u + 12345u;
    return int((g_random >> 16) % (2 * amplitude + 1)) - amplitude;
}

uint8_t Clamp(double v)
{
    // Saturates to 0..255; the conversion drops any fraction.
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Writes straight into the bottom-up section; y counts from the top and is turned into stored row
// height-1-y. Byte 0 of each pixel is blue. Sums of sines give smooth gradients, and Noise adds
// pixel-level detail that JPEG cannot compress away cheaply.
void FillPhoto(uint8_t* bits, size_t stride, int height, RECT r, int noise, double phase)
{
    for (int y = r.top; y < r.bottom; ++y) {
        uint8_t* row = bits + size_t(height - 1 - y) * stride;
        for (int x = r.left; x < r.right; ++x) {
            // phase shifts the pattern, so the viewer's photo does not repeat the wallpaper.
            double a = std::sin((x + phase) / 170.0) + std::sin((x + y) / 97.0 + phase);
            double b = std::cos(y / 130.0 - phase) + std::sin((x - 2 * y) / 211.0);
            row[x * 3 + 0] = Clamp(120 + 50 * b + 20 * a + Noise(noise));
            row[x * 3 + 1] = Clamp(110 + 40 * a - 15 * b + Noise(noise));
            row[x * 3 + 2] = Clamp(90 + 45 * a + 30 * b + Noise(noise));
        }
    }
}

const char* const kWords[] = {"report", "screen",  "the",    "capture", "window", "of",     "bitmap", "and",
                              "quality", "colour", "rows",   "a",       "server", "upload", "log",    "file",
                              "kvBugReporter", "to", "pixels", "in",    "JPEG",   "folder", "is",     "menu"};

// Each line is filled with words until it reaches 20 + (y*7)%60 characters; for y = 100 that is
// 60. The word index steps by 7 through 24 words, and 7 shares no factor with 24, so all 24 words
// appear before any repeats.
void DrawTextLines(HDC dc, RECT area, COLORREF colour, COLORREF alternate, int lineHeight)
{
    SetTextColor(dc, colour);
    int word = 0;
    for (int y = area.top + 4; y + lineHeight < area.bottom; y += lineHeight) {
        std::string line;
        int length = 20 + (y * 7) % 60;
        while (int(line.size()) < length) {
            line += kWords[word % (sizeof(kWords) / sizeof(kWords[0]))];
            line += ' ';
            word += 7;
        }
        // When the two colours differ, each line whose index (y/lineHeight) is a multiple of 3
        // takes the alternate colour.
        if (alternate != colour)
            SetTextColor(dc, (y / lineHeight) % 3 ? colour : alternate);
        // ETO_CLIPPED cuts long lines at the area's right edge.
        RECT clip = {area.left + 6, y, area.right - 4, y + lineHeight};
        ExtTextOutA(dc, clip.left, y, ETO_CLIPPED, &clip, line.c_str(), static_cast<UINT>(line.size()), NULL);
    }
}

// A grey frame, a caption gradient between 3 and 21 px from the top, a white title, and a client
// area from 24 px down with a 4 px border.
void DrawWindow(HDC dc, RECT r, const char* title, COLORREF client)
{
    HBRUSH frame = CreateSolidBrush(RGB(212, 208, 200));
    FillRect(dc, &r, frame);
    DeleteObject(frame);
    for (int x = r.left + 3; x < r.right - 3; ++x) {  // the caption's gradient
        // t runs from 0 at the left to nearly 255 at the right: RGB(10,36,106) at t = 0, and about
        // RGB(94,162,232) at t = 252.
        int t = (x - r.left) * 255 / (r.right - r.left);
        HPEN pen = CreatePen(PS_SOLID, 1, RGB(10 + t / 3, 36 + t / 2, 106 + t / 2));
        HGDIOBJ old = SelectObject(dc, pen);
        MoveToEx(dc, x, r.top + 3, NULL);
        LineTo(dc, x, r.top + 21);
        SelectObject(dc, old);
        DeleteObject(pen);
    }
    // TRANSPARENT keeps the title from painting a box over the gradient.
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    TextOutA(dc, r.left + 8, r.top + 5, title, lstrlenA(title));
    RECT inner = {r.left + 4, r.top + 24, r.right - 4, r.bottom - 4};
    HBRUSH brush = CreateSolidBrush(client);
    FillRect(dc, &inner, brush);
    DeleteObject(brush);
}

// The whole picture, drawn once. dc has bitmap selected so GDI can draw into it and SceneProc can
// copy from it, and bits is that same memory, written directly by FillPhoto and read by At.
struct Scene {
    HDC dc = NULL;
    HBITMAP bitmap = NULL;
    uint8_t* bits = nullptr;
    int width = 0;
    int height = 0;
    size_t stride = 0;

    // Colour of picture pixel (x, y), counted from the top, with the stored B,G,R reordered into a
    // COLORREF so it compares with GetPixel.
    COLORREF At(int x, int y) const
    {
        const uint8_t* p = bits + size_t(height - 1 - y) * stride + size_t(x) * 3;
        return RGB(p[2], p[1], p[0]);
    }
};

Scene g_scene;

// Drawing order gives the overlap: wallpaper first, then each window on top of the ones before it,
// the viewer's photo inside its frame, and the taskbar last.
void DrawScene(int width, int height)
{
    Scene& s = g_scene;
    s.width = width;
    s.height = height;
    s.stride = ((size_t(width) * 24 + 31) / 32) * 4;
    BITMAPINFOHEADER header = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    HDC screen = GetDC(NULL);
    s.dc = CreateCompatibleDC(screen);
    void* bits = nullptr;
    s.bitmap = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, NULL, 0);
    ReleaseDC(NULL, screen);
    s.bits = static_cast<uint8_t*>(bits);
    // Selecting the section into s.dc makes GDI drawing land in the same bytes that FillPhoto
    // writes.
    SelectObject(s.dc, s.bitmap);

    FillPhoto(s.bits, s.stride, height, RECT{0, 0, width, height}, 6, 0.0);
    HFONT font = CreateFontA(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, ANTIALIASED_QUALITY, 0, "Tahoma");
    HFONT mono = CreateFontA(-14, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, ANTIALIASED_QUALITY, FIXED_PITCH,
                             "Courier New");
    SelectObject(s.dc, font);
    SetBkMode(s.dc, TRANSPARENT);

    // A document, a list, a dark code editor and a picture viewer, overlapping.
    RECT document = {width * 5 / 100, height * 6 / 100, width * 55 / 100, height * 80 / 100};
    // Window rectangles are percentages of the screen; on 1920 x 1080 this one spans x 96..1056
    // and y 64..864.
    DrawWindow(s.dc, document, "Report notes - Editor", RGB(255, 255, 255));
    DrawTextLines(s.dc, RECT{document.left + 4, document.top + 24, document.right - 4, document.bottom - 4},
                  RGB(0, 0, 0), RGB(0, 0, 160), 16);
    RECT list = {width * 40 / 100, height * 12 / 100, width * 78 / 100, height * 60 / 100};
    DrawWindow(s.dc, list, "Files", RGB(250, 250, 250));
    // Shades every other 18 px band, chosen by the parity of y/18.
    for (int y = list.top + 26; y + 18 < list.bottom - 4; y += 18) {
        RECT band = {list.left + 4, y, list.right - 4, y + 18};
        if ((y / 18) % 2) {
            HBRUSH stripe = CreateSolidBrush(RGB(235, 240, 250));
            FillRect(s.dc, &band, stripe);
            DeleteObject(stripe);
        }
    }
    DrawTextLines(s.dc, RECT{list.left + 4, list.top + 26, list.right - 4, list.bottom - 4}, RGB(20, 20, 20),
                  RGB(20, 20, 20), 18);
    RECT editor = {width * 30 / 100, height * 45 / 100, width * 72 / 100, height * 93 / 100};
    DrawWindow(s.dc, editor, "NewReport.cpp", RGB(30, 30, 30));
    SelectObject(s.dc, mono);
    DrawTextLines(s.dc, RECT{editor.left + 4, editor.top + 24, editor.right - 4, editor.bottom - 4},
                  RGB(212, 212, 212), RGB(86, 156, 214), 17);
    SelectObject(s.dc, font);
    RECT viewer = {width * 70 / 100, height * 20 / 100, width * 97 / 100, height * 75 / 100};
    DrawWindow(s.dc, viewer, "sshot.jpg - Viewer", RGB(128, 128, 128));
    // A noisier photo with a different phase, inset 10 px on three sides and 34 px from the top,
    // which clears the caption.
    FillPhoto(s.bits, s.stride, height, RECT{viewer.left + 10, viewer.top + 34, viewer.right - 10, viewer.bottom - 10},
              14, 2.0);

    // The taskbar.
    RECT taskbar = {0, height - 40, width, height};
    HBRUSH grey = CreateSolidBrush(RGB(192, 192, 192));
    FillRect(s.dc, &taskbar, grey);
    DeleteObject(grey);
    for (int i = 0; i < 6; ++i) {
        // Buttons are 160 px wide at a 170 px pitch from x = 70, so the sixth ends at x = 1080.
        // Their labels are kWords 0, 3, 6, 9, 12 and 15.
        RECT button = {70 + i * 170, height - 36, 70 + i * 170 + 160, height - 4};
        DrawEdge(s.dc, &button, EDGE_RAISED, BF_RECT);
        SetTextColor(s.dc, RGB(0, 0, 0));
        TextOutA(s.dc, button.left + 8, button.top + 9, kWords[i * 3], lstrlenA(kWords[i * 3]));
    }
    // Makes sure GDI's batched drawing is in bits before the window paints it or SceneOnScreen
    // reads it through At.
    GdiFlush();
}

// Erasing is skipped (the return of 1 reports it done), so only the scene is ever shown. The
// window sits at 0,0, so the dirty rectangle is copied from the same coordinates of the scene.
LRESULT CALLBACK SceneProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        BitBlt(dc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left,
               ps.rcPaint.bottom - ps.rcPaint.top, g_scene.dc, ps.rcPaint.left, ps.rcPaint.top, SRCCOPY);
        EndPaint(window, &ps);
        return 0;
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// Checks 49 interior points on a 7 x 7 grid at eighths of the screen (the first at 240,135 on 1920
// x 1080) and stops at the first mismatch.
bool SceneOnScreen()
{
    HDC screen = GetDC(NULL);
    bool same = true;
    for (int i = 1; i < 8 && same; ++i)
        for (int j = 1; j < 8 && same; ++j) {
            int x = g_scene.width * i / 8, y = g_scene.height * j / 8;
            same = GetPixel(screen, x, y) == g_scene.At(x, y);
        }
    ReleaseDC(NULL, screen);
    return same;
}

int ShowScene(const std::string& folder)
{
    // Manual-reset and created before drawing, so an `end` run after this point finds the event.
    HANDLE end = CreateEventA(NULL, TRUE, FALSE, kSceneEndEvent);
    int width = GetSystemMetrics(SM_CXSCREEN);
    int height = GetSystemMetrics(SM_CYSCREEN);
    DrawScene(width, height);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = SceneProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "kvCaptureBenchScene";
    RegisterClassA(&wc);
    // Topmost, popup and covering the whole screen, so a desktop capture sees only the scene;
    // WS_EX_TOOLWINDOW keeps it off the taskbar.
    HWND window = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, "", WS_POPUP | WS_VISIBLE, 0, 0,
                                  width, height, NULL, NULL, wc.hInstance, NULL);
    if (!window)
        return 1;
    UpdateWindow(window);
    bool ready = false;
    // The limit counts 20 ms waits, not wall time, so with message handling the run can last
    // somewhat longer than 15 minutes.
    for (DWORD waited = 0; waited < 15 * 60 * 1000;) {
        MSG msg;
        // Drains the queue so WM_PAINT is handled before the screen is checked.
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        // The ready file is written once, and only after the screen matches the scene, so a
        // waiting script never captures a half-drawn screen.
        if (!ready && SceneOnScreen()) {
            ready = true;
            if (std::FILE* f = std::fopen((folder + "\\scene.ready").c_str(), "w"))
                std::fclose(f);
        }
        // WAIT_OBJECT_0 means the end event was set; input wakes the wait with another value, and
        // the loop dispatches it.
        if (MsgWaitForMultipleObjects(1, &end, FALSE, 20, QS_ALLINPUT) == WAIT_OBJECT_0)
            break;
        waited += 20;
    }
    DestroyWindow(window);
    // Returns 1 if the scene was never seen on the screen.
    return ready ? 0 : 1;
}

int EndScene()
{
    // Fails, and returns 1, when no scene process has created the event; EVENT_MODIFY_STATE is the
    // access SetEvent needs.
    HANDLE end = OpenEventA(EVENT_MODIFY_STATE, FALSE, kSceneEndEvent);
    if (!end)
        return 1;
    SetEvent(end);
    CloseHandle(end);
    return 0;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: capture_bench scene FOLDER | end | time REPS FOLDER | memory capture|reference FOLDER\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Each mode needs its exact argument count. A REPS value that is below 1 or not a number
    // becomes 1, and a usage error returns 2 directly.
    std::string mode = argc > 1 ? argv[1] : "";
    int result = 2;
    if (mode == "scene" && argc == 3)
        result = ShowScene(argv[2]);
    else if (mode == "end" && argc == 2)
        result = EndScene();
    else if (mode == "time" && argc == 4)
        result = TimeBoth(std::max(1, std::atoi(argv[2])), argv[3]);
    else if (mode == "memory" && argc == 4 && std::string(argv[2]) == "capture")
        result = MeasureCapture(argv[3]);
    else if (mode == "memory" && argc == 4 && std::string(argv[2]) == "reference")
        result = MeasureReference(argv[3]);
    else
        return Usage();
    // Flushes the key=value lines before exit, so they reach a pipe in full.
    std::fflush(stdout);
    return result;
}
