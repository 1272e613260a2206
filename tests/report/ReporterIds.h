// kvBugReporter's ids as its users' tools meet them: the tray icon's message
// and id, the menu's commands and the Bug Report dialog's controls. Written out
// here rather than taken from the program's headers, so that a changed id fails
// the tests.
#pragma once
#include <windows.h>

namespace reporter {

constexpr UINT kTrayMessage = 3000;   // the tray icon's callback message
constexpr WPARAM kTrayId = 1976;      // the tray icon's id
constexpr WPARAM kNewReport = 32771;  // "New Report..."
constexpr WPARAM kAbout = 57664;      // the framework's About command, handled by the application
constexpr WPARAM kExit = 57665;       // "E&xit"

// Controls of the Bug Report dialog.
constexpr int kDescription = 1000;
constexpr int kAttachScreenshot = 1001;
constexpr int kName = 1002;
constexpr int kEmail = 1003;
constexpr int kPhone = 1004;

}  // namespace reporter
