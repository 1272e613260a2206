// A top-level frame window loaded from resources: its title string and menu.
#pragma once
#include <string>

#include "Wnd.h"

// Frame style: the title is kept up to date from the frame's title string.
#define FWS_ADDTOTITLE 0x00008000L

class CFrameWnd : public CWnd {
public:
    CFrameWnd();
    ~CFrameWnd() override;

    // Creates the frame from resource idResource: string idResource is its title
    // (up to a first '\n'), menu idResource its menu bar. style may be replaced by
    // PreCreateWindow. On failure the frame is gone (PostNcDestroy has deleted
    // it): the caller must not touch it again.
    BOOL LoadFrame(UINT idResource, DWORD style = WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, CWnd* parent = NULL);

    // Commands go to the frame's own map, then to the application's.
    BOOL OnCmdMsg(UINT id) override;

protected:
    // Prepares the creation record: a frame class of the framework, the client
    // edge. Overrides may change style, extended style and class.
    virtual BOOL PreCreateWindow(CREATESTRUCTA& cs);
    int OnCreate(LPCREATESTRUCTA cs);
    void OnClose();
    // Frames live on the heap and go with their window; the main frame's end
    // ends the message loop.
    void PostNcDestroy() override;

    std::string m_strTitle;
    HMENU m_hMenu;

    DECLARE_MESSAGE_MAP()
};
