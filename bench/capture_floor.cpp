// The floor of a screenshot under Wine: the least a capture can do, for the
// tool's capture to be measured against. BitBlt of the desktop into a 24-bit
// DIB section, then the report's JPEG encode (quality 40, 96 dpi, libjpeg's
// default sampling) reading the section's rows directly: no device-dependent
// bitmap, no second copy. Nothing of the tool's code is used.
//
//   capture_floor time REPS FOLDER   REPS rounds; median and fastest in ms
//   capture_floor memory FOLDER      one round in a fresh process: working set
//
// capture_bench links the same FloorCapture to interleave it with the tool's
// capture round by round; bench/run-capture-bench runs both. Results go to
// standard output as key=value lines.
#include "capture_floor.h"

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// After windows.h, which then defines 'boolean' and INT32 for jconfig.h.
#include <jpeglib.h>

bool FloorCapture(const char* path, int width, int height)
{
    HWND desktop = GetDesktopWindow();
    if (width <= 0 || height <= 0) {
        RECT client = {};
        GetClientRect(desktop, &client);
        width = client.right;
        height = client.bottom;
    }
    const size_t stride = ((size_t(width) * 24 + 31) / 32) * 4;

    HDC screen = GetDC(desktop);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    bool done = false;
    if (section && bits) {
        HGDIOBJ previous = SelectObject(memory, section);
        BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
        SelectObject(memory, previous);
        GdiFlush();
        if (std::FILE* file = std::fopen(path, "wb")) {
            jpeg_compress_struct cinfo;
            jpeg_error_mgr error;
            cinfo.err = jpeg_std_error(&error);  // a libjpeg error ends the bench
            jpeg_create_compress(&cinfo);
            jpeg_stdio_dest(&cinfo, file);
            cinfo.image_width = static_cast<JDIMENSION>(width);
            cinfo.image_height = static_cast<JDIMENSION>(height);
            cinfo.input_components = 3;
            cinfo.in_color_space = JCS_EXT_BGR;
            jpeg_set_defaults(&cinfo);
            jpeg_set_quality(&cinfo, 40, FALSE);
            cinfo.density_unit = 1;
            cinfo.X_density = 96;
            cinfo.Y_density = 96;
            jpeg_start_compress(&cinfo, TRUE);
            const uint8_t* bottomUp = static_cast<const uint8_t*>(bits);
            while (cinfo.next_scanline < cinfo.image_height) {
                // Bottom-up section: the top row of the picture is the last one stored.
                JSAMPROW row = const_cast<JSAMPROW>(bottomUp + (height - 1 - cinfo.next_scanline) * stride);
                jpeg_write_scanlines(&cinfo, &row, 1);
            }
            jpeg_finish_compress(&cinfo);
            jpeg_destroy_compress(&cinfo);
            done = std::fclose(file) == 0;
        }
    }
    if (section)
        DeleteObject(section);
    DeleteDC(memory);
    ReleaseDC(desktop, screen);
    return done;
}

#ifdef KV_CAPTURE_FLOOR_MAIN

namespace {

double Now()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return double(counter.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

PROCESS_MEMORY_COUNTERS Memory()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    return counters;
}

int Time(int reps, const std::string& folder)
{
    std::string path = folder + "\\floor.jpg";
    if (!FloorCapture(path.c_str()))  // code and file system warm
        return 1;
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        double start = Now();
        if (!FloorCapture(path.c_str()))
            return 1;
        times.push_back(Now() - start);
    }
    std::sort(times.begin(), times.end());
    std::printf("floor_ms=%.2f\nfloor_min_ms=%.2f\nreps=%d\n", times[times.size() / 2], times.front(), reps);
    return 0;
}

int MeasureMemory(const std::string& folder)
{
    std::string path = folder + "\\floor.jpg";
    // The code that the measured round uses, loaded first on a small corner,
    // so that loading it does not count as the round's memory.
    FloorCapture(path.c_str(), 64, 64);
    DeleteFileA(path.c_str());
    PROCESS_MEMORY_COUNTERS before = Memory();
    bool done = FloorCapture(path.c_str());
    PROCESS_MEMORY_COUNTERS after = Memory();
    std::printf("done=%d\nbefore_ws=%lu\nbefore_peak_ws=%lu\nafter_peak_ws=%lu\n", done,
                static_cast<unsigned long>(before.WorkingSetSize), static_cast<unsigned long>(before.PeakWorkingSetSize),
                static_cast<unsigned long>(after.PeakWorkingSetSize));
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    int result = 2;
    if (mode == "time" && argc == 4)
        result = Time(std::max(1, std::atoi(argv[2])), argv[3]);
    else if (mode == "memory" && argc == 3)
        result = MeasureMemory(argv[2]);
    else
        std::fprintf(stderr, "usage: capture_floor time REPS FOLDER | capture_floor memory FOLDER\n");
    std::fflush(stdout);
    return result;
}

#endif
