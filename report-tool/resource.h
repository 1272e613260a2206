// Resource and command ids of kvBugReporter.
#pragma once

#define IDR_MAINFRAME 128          // frame menu, title string and application icon
#define IDD_ABOUTBOX 100
#define IDD_BUGREPORT 130
#define IDI_TRAY_SENDING 131
#define IDI_TRAY_IDLE 132
#define IDS_APP_TITLE 57344

#define IDC_DESCRIPTION 1000
#define IDC_ATTACH_SCREENSHOT 1001
#define IDC_NAME 1002
#define IDC_EMAIL 1003
#define IDC_PHONE 1004

#define ID_NEW_REPORT 32771
#define ID_EDIT_COPY 57634
#define ID_EDIT_CUT 57635
#define ID_EDIT_PASTE 57637
#define ID_EDIT_UNDO 57643
#define ID_APP_ABOUT 57664
#define ID_APP_EXIT 57665

#define AFX_IDW_PANE_FIRST 59648   // the frame's pane child
