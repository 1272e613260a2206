// Command targets and their message maps. A window or the application binds window messages and
// command ids to its handler methods in a plain table:
//
//   BEGIN_MESSAGE_MAP(CMainFrame, CFrameWnd)
//       ON_WM_CREATE()
//       ON_COMMAND(ID_NEW_REPORT, OnNewReport)
//       ON_MESSAGE(WM_TRAYNOTIFY, OnTrayNotify)
//   END_MESSAGE_MAP()
//
// and declares DECLARE_MESSAGE_MAP() in its class. Messages without an entry go
// to the base class's map, then to the default window procedure.
#pragma once
#include <windows.h>

class CCmdTarget;

// How a handler in a message map is called.
enum class HandlerKind {
    Command,   // void OnX()                          WM_COMMAND with the entry's id
    Message,   // LRESULT OnX(WPARAM, LPARAM)         any message
    Create,    // int OnCreate(LPCREATESTRUCTA)       WM_CREATE
    SetFocus,  // void OnSetFocus(HWND previous)      WM_SETFOCUS
    Close,     // void OnClose()                      WM_CLOSE
};

typedef void (CCmdTarget::*AnyHandler)();

struct MessageMapEntry {
    UINT message;      // 0 ends the table
    UINT commandId;    // for WM_COMMAND entries
    HandlerKind kind;
    AnyHandler handler;
};

struct MessageMap {
    const MessageMap* base;
    const MessageMapEntry* entries;
};

#define DECLARE_MESSAGE_MAP()                     \
protected:                                        \
    static const MessageMap* GetThisMessageMap(); \
    const MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
    const MessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const MessageMap* theClass::GetThisMessageMap()                                   \
    {                                                                                 \
        typedef theClass ThisClass;                                                   \
        typedef baseClass TheBaseClass;                                               \
        static const MessageMapEntry entries[] = {
#define END_MESSAGE_MAP()                                                     \
        {0, 0, HandlerKind::Message, nullptr}};                               \
        static const MessageMap map = {TheBaseClass::GetThisMessageMap(), entries}; \
        return &map;                                                          \
    }

// Each entry converts the handler to the CCmdTarget member type of its kind (which
// checks its signature) and stores it type-erased; dispatch converts it back.
#define KV_ENTRY(msg, id, kind, type, fn) \
    {(msg), (id), HandlerKind::kind, reinterpret_cast<AnyHandler>(static_cast<type>(&ThisClass::fn))},
#define ON_COMMAND(id, fn) KV_ENTRY(WM_COMMAND, (id), Command, void (CCmdTarget::*)(), fn)
#define ON_MESSAGE(msg, fn) KV_ENTRY((msg), 0, Message, LRESULT (CCmdTarget::*)(WPARAM, LPARAM), fn)
#define ON_WM_CREATE() KV_ENTRY(WM_CREATE, 0, Create, int (CCmdTarget::*)(LPCREATESTRUCTA), OnCreate)
#define ON_WM_SETFOCUS() KV_ENTRY(WM_SETFOCUS, 0, SetFocus, void (CCmdTarget::*)(HWND), OnSetFocus)
#define ON_WM_CLOSE() KV_ENTRY(WM_CLOSE, 0, Close, void (CCmdTarget::*)(), OnClose)

// Something that handles commands through its message map: windows and the
// application object.
class CCmdTarget {
public:
    virtual ~CCmdTarget() {}
    // Offers a command to the message maps; TRUE when a handler took it.
    virtual BOOL OnCmdMsg(UINT id);

protected:
    CCmdTarget() {}
    static const MessageMap* GetThisMessageMap();
    virtual const MessageMap* GetMessageMap() const;
    // The entry for message (and, for WM_COMMAND, id), searching base maps too.
    const MessageMapEntry* FindEntry(UINT message, UINT id) const;

private:
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;
};
