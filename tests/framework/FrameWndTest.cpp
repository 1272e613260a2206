// The framework's frames in-process under Wine: a frame whose creation fails
// ends exactly once, whichever step refused it, and start-up can walk away.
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

}  // namespace
