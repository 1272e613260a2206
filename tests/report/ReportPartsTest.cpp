// Pieces of a report run in-process under Wine: whatever ends a run, the tray
// goes back to idle and the run's GDI objects and handles are released; the
// uploader tells why an upload did not go out.
#include <windows.h>

#include <gtest/gtest.h>

#include <wininet.h>

#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "Handles.h"
#include "ReportUploader.h"
#include "TrayStatus.h"

namespace {

// Stands in for the tray behind ITrayStatus and records each state change in the order it came, so
// a test can compare the whole sequence, including whether "idle" came once or twice.
class RecordingTray : public ITrayStatus {
public:
    void SetTraySending() override { calls.push_back("sending"); }
    void SetTrayIdle() override { calls.push_back("idle"); }
    std::vector<std::string> calls;
};

// CSendingState's constructor records "sending", and when the bad_alloc unwinds the scope its
// destructor must record "idle". Any exception type is thrown here, not one the run knows about.
TEST(ReportRunExits, AnExceptionOfAnyKindPutsTheTrayBackToIdle)
{
    RecordingTray tray;
    try {
        CSendingState sending(tray);
        throw std::bad_alloc();  // out of memory half-way through a run
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ((std::vector<std::string>{"sending", "idle"}), tray.calls);
}

// After an explicit SetIdle, the destructor at the end of the scope must not add a second "idle":
// the list ending in "result box" shows idle came exactly once, and before the box.
TEST(ReportRunExits, IdleIsSetOnceWhenTheRunSetsItItself)
{
    RecordingTray tray;
    {
        CSendingState sending(tray);
        sending.SetIdle();  // before the result box
        tray.calls.push_back("result box");
    }
    EXPECT_EQ((std::vector<std::string>{"sending", "idle", "result box"}), tray.calls);
}

// GetObjectType gives OBJ_BITMAP for a live bitmap and 0 once it has been deleted, so the check
// after the catch shows that CBitmapHandle deleted the bitmap while unwinding.
TEST(ReportRunExits, AnExceptionAfterTheCaptureFreesTheBitmap)
{
    HDC screen = GetDC(NULL);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 64, 64);
    ReleaseDC(NULL, screen);
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(static_cast<DWORD>(OBJ_BITMAP), GetObjectType(bitmap));
    try {
        CBitmapHandle owner(bitmap);
        throw std::bad_alloc();  // the picture's memory could not be had
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(0u, GetObjectType(bitmap));
}

// The file is opened with share mode 0, so any second open fails while the owning CFileHandle
// lives. An open after the scope then succeeds only if the owner closed it.
TEST(ReportRunExits, HandlesAreClosedOnTheWayOut)
{
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(sizeof(folder), folder));
    std::string path = std::string(folder) + "kv-handles-test.tmp";
    {
        CFileHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
        ASSERT_TRUE(file.IsValid());
        // Opened without sharing: nobody else gets it while the owner lives.
        HANDLE again = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, NULL);
        EXPECT_EQ(INVALID_HANDLE_VALUE, again);
        if (again != INVALID_HANDLE_VALUE)
            CloseHandle(again);
    }
    // Share mode 0 here as well: this open fails if any handle on the file is still open, so
    // success proves the scoped owner closed its handle.
    HANDLE after = CreateFileA(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    EXPECT_NE(INVALID_HANDLE_VALUE, after);
    if (after != INVALID_HANDLE_VALUE)
        CloseHandle(after);
    DeleteFileA(path.c_str());
}

// The uploader's outcome against the test receiver on 127.0.0.2:80 and an
// address where nobody listens.
struct UploadCase {
    const char* name;
    const char* host;
    const char* path;
    // When false, the zip deleted just before is left missing, and the uploader must report
    // ERROR_FILE_NOT_FOUND.
    bool archiveThere;
    bool sent;
    // The code expected in UploadResult.error. It is 0 on success and in the NoPath and NoHost
    // cases, where no Windows error code is expected.
    DWORD error;
};

// Lets gtest print a case by its name in failure messages rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const UploadCase& c)
{
    return out << c.name;
}

const UploadCase kUploadCases[] = {
    {"Sent", "127.0.0.2", "/reports/upload", true, true, 0},
    {"NobodyListening", "127.0.0.3", "/reports/upload", true, false, ERROR_INTERNET_CANNOT_CONNECT},
    {"NoPath", "127.0.0.2", "", true, false, 0},
    {"NoHost", "", "/reports/upload", true, false, 0},
    {"NoArchive", "127.0.0.2", "/reports/upload", false, false, ERROR_FILE_NOT_FOUND},
};

class Uploads : public ::testing::TestWithParam<UploadCase> {};

TEST_P(Uploads, TheResultCarriesTheErrorCodeOfTheStepThatFailed)
{
    const UploadCase& c = GetParam();
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(sizeof(folder), folder));
    std::string zip = std::string(folder) + "kv-upload-test-" + c.name + ".zip";
    // Removes a zip left by an earlier run, so the NoArchive case really has no file.
    DeleteFileA(zip.c_str());
    if (c.archiveThere) {
        CFileHandle file(CreateFileA(zip.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
        ASSERT_TRUE(file.IsValid());
        DWORD written = 0;
        // Only the four-byte signature of an empty zip is written. The cases differ in host, path
        // and whether the file exists, not in its content.
        WriteFile(file.Get(), "PK\5\6", 4, &written, NULL);
    }
    ServerAddress server;
    server.host = c.host;
    server.path = c.path;
    CReportUploader uploader(zip.c_str(), "report_parts_test", server);
    UploadResult result = uploader.Upload("Ann", "1.0", "text");
    EXPECT_EQ(c.sent, result.sent);
    EXPECT_EQ(c.error, result.error);
    DeleteFileA(zip.c_str());
}

// The name generator returns each case's name, so results read as
// Uploader/Uploads.TheResult.../NoHost and so on.
INSTANTIATE_TEST_SUITE_P(Uploader, Uploads, ::testing::ValuesIn(kUploadCases),
                         [](const ::testing::TestParamInfo<UploadCase>& info) { return info.param.name; });

}  // namespace
