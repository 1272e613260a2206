// The framework in-process under Wine: a frame whose creation fails ends
// exactly once, whichever step refused it, and start-up can walk away; the
// framework's message boxes always have an owner when there is a main window.
#include <windows.h>

#include <gtest/gtest.h>

#include "App.h"
#include "FrameWnd.h"

namespace {

// The application object the framework's windows ask for their instance.
class TestApp : public CWinApp {};
TestApp theApp;

int g_framesEnded = 0;

class RefusingFrame : public CFrameWnd {
public:
    enum Refusal { InPreCreateWindow, InOnCreate, Nowhere };
    explicit RefusingFrame(Refusal refusal) : m_refusal(refusal) {}
    ~RefusingFrame() override { ++g_framesEnded; }

protected:
    BOOL PreCreateWindow(CREATESTRUCTA& cs) override
    {
        return m_refusal != InPreCreateWindow && CFrameWnd::PreCreateWindow(cs);
    }
    int OnCreate(LPCREATESTRUCTA cs)
    {
        if (CFrameWnd::OnCreate(cs) == -1)
            return -1;
        return m_refusal == InOnCreate ? -1 : 0;
    }
    DECLARE_MESSAGE_MAP()

private:
    Refusal m_refusal;
};

BEGIN_MESSAGE_MAP(RefusingFrame, CFrameWnd)
    ON_WM_CREATE()
END_MESSAGE_MAP()

struct RefusalCase {
    const char* name;
    RefusingFrame::Refusal refusal;
};

class FrameCreationRefused : public ::testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override
    {
        theApp.m_hInstance = GetModuleHandleA(NULL);
        g_framesEnded = 0;
    }
};

TEST_P(FrameCreationRefused, TheFrameEndsExactlyOnceAndTheCallerLetsGo)
{
    // As start-up does it: the frame on the heap, loaded, and on failure left alone.
    RefusingFrame* frame = new RefusingFrame(GetParam().refusal);
    EXPECT_FALSE(frame->LoadFrame(1, WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, NULL));
    EXPECT_EQ(1, g_framesEnded);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameCreationRefused,
                         ::testing::Values(RefusalCase{"PreCreateWindow", RefusingFrame::InPreCreateWindow},
                                           RefusalCase{"OnCreate", RefusingFrame::InOnCreate}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(Frames, ACreatedFrameEndsOnceWithItsWindow)
{
    theApp.m_hInstance = GetModuleHandleA(NULL);
    g_framesEnded = 0;
    RefusingFrame* frame = new RefusingFrame(RefusingFrame::Nowhere);
    ASSERT_TRUE(frame->LoadFrame(1, WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, NULL));
    EXPECT_EQ(0, g_framesEnded);
    frame->DestroyWindow();
    EXPECT_EQ(1, g_framesEnded);
}

// Answers the first message box of this process with OK and notes its owner.
struct BoxWatcher {
    HWND owner = NULL;
    bool seen = false;
    static BOOL CALLBACK Look(HWND window, LPARAM param)
    {
        BoxWatcher* watcher = reinterpret_cast<BoxWatcher*>(param);
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        char className[16] = "";
        GetClassNameA(window, className, sizeof(className));
        if (pid != GetCurrentProcessId() || lstrcmpA(className, "#32770") != 0 || !IsWindowVisible(window))
            return TRUE;
        watcher->owner = GetWindow(window, GW_OWNER);
        watcher->seen = true;
        PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return FALSE;
    }
    static DWORD WINAPI Run(void* self)
    {
        BoxWatcher* watcher = static_cast<BoxWatcher*>(self);
        for (int i = 0; i < 500 && !watcher->seen; ++i) {
            EnumWindows(&Look, reinterpret_cast<LPARAM>(watcher));
            Sleep(20);
        }
        return 0;
    }
};

TEST(MessageBoxes, WithoutAnActiveWindowTheMainWindowOwnsTheBox)
{
    theApp.m_hInstance = GetModuleHandleA(NULL);
    RefusingFrame* frame = new RefusingFrame(RefusingFrame::Nowhere);
    ASSERT_TRUE(frame->LoadFrame(1, WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, NULL));
    HWND frameWindow = frame->m_hWnd;
    theApp.m_pMainWnd = frame;  // hidden, as the report tool's frame is: never active
    ASSERT_EQ(NULL, GetActiveWindow());

    BoxWatcher watcher;
    HANDLE thread = CreateThread(NULL, 0, &BoxWatcher::Run, &watcher, 0, NULL);
    AfxMessageBox("A failure nothing else caught.", MB_ICONSTOP);
    WaitForSingleObject(thread, 15000);
    CloseHandle(thread);
    EXPECT_TRUE(watcher.seen);
    EXPECT_EQ(frameWindow, watcher.owner);

    theApp.m_pMainWnd = NULL;
    frame->DestroyWindow();
}

}  // namespace
