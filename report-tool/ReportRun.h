// One report run, the New Report command: the screenshot, the dialog, the report
// text, the product's logs packed into feed.zip, the upload and the result box.
#pragma once
#include <windows.h>

#include "ReportPlace.h"
#include "ReportSender.h"
#include "TrayStatus.h"

// Runs one report in the folders of place, on the user-interface thread, up to
// the point where the packed report is kept in the outbox and handed to sender;
// returns true then. The tray shows the sending state from the user's Send; it
// stays so for a report handed over (sender's WM_REPORT_DONE ends it) and is
// idle again on every other way out. owner owns every dialog and message box of
// the run. Creating or closing feed.zip may throw a CException: the run then
// ends at once, for the last-chance handler to tell.
bool ReportRun(const CReportPlace& place, ITrayStatus& tray, HWND owner, CReportSender& sender);
