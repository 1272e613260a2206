"""End to end: the real kvBugReporter under Wine files a report from the tray to
the inbox on loopback (127.0.0.7:80), and the report is read in the browser with
its screenshot and logs. Run by ctest in the win32 build (fixture "wine"), with
KV_BUILD_DIR naming the build tree; not collected by a plain pytest run."""
import os
import shutil
import subprocess

import pytest

import winereport
from inboxserver import Inbox
from showreport import read_newest_report

BUILD = os.environ.get("KV_BUILD_DIR")
PASSWORD = "support password 1"


@pytest.mark.skipif(not BUILD, reason="needs KV_BUILD_DIR: run by ctest in the win32 build")
def test_a_report_filed_from_the_tray_is_read_in_the_browser(tmp_path):
    build = os.path.abspath(BUILD)
    inbox = Inbox(tmp_path / "data", upload_address="127.0.0.7", upload_port=80)
    inbox.add_account("support", PASSWORD)
    inbox.start()
    work = os.path.join(winereport.drive_c(build), "kvtools-inbox")
    try:
        exe = winereport.prepare(build, work, "127.0.0.7", "/reports/upload")
        log = str(tmp_path / "file-report.log")
        sent = winereport.file_report(build, exe, 'Printing hangs; the "Print" button <b>stays</b> grey.',
                                      'Ann "Annie" Example', "ann@example.com", "555 0100", log)
        assert sent, open(log).read()
        assert "Your report was sent. Thank you." in open(log).read()
        os.makedirs(os.path.join(build, "screenshots"), exist_ok=True)
        seen = read_newest_report(inbox.pages, "support", PASSWORD,
                                  picture=os.path.join(build, "screenshots", "inbox-report.png"))
    finally:
        inbox.stop()
        winereport.wine(build, "reg", "delete", winereport.PRODUCT_KEY, "/f", check=False,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    assert seen["description"] == 'Printing hangs; the "Print" button <b>stays</b> grey.'
    assert 'Ann "Annie" Example' in seen["user"] and "ann@example.com" in seen["user"]
    assert "Korvel.exe" in seen["machine"] and "build" in seen["machine"]
    assert seen["entries"] == ["KVCLIENT.LOG", "18.log", "sshot.jpg", "userinpt.txt"]
    assert seen["screenshot_width"] > 0
    assert seen["logs"]["KVCLIENT.LOG"].startswith("client started")
    assert seen["logs"]["18.log"].startswith("newest numbered log")
    assert 'filename="C:\\kvtools-inbox\\tool\\feed.zip"' in seen["header"]
