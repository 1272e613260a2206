"""Files a report through the real kvBugReporter.exe under Wine, as a user does:
a double click on the tray icon, the dialog filled in, Send. Used by the
end-to-end test, the main job and the script that records the parser's fixture.

The build tree's Wine environment (cmake/wine-env) must be running.
"""
import os
import shutil
import subprocess

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PRODUCT_KEY = r"HKCU\Software\Zentora\1.0\Client"


def wine(build, *args, check=True, **kwargs):
    return subprocess.run([os.path.join(REPO, "cmake", "wine-run"), build, *args], check=check,
                          stdin=subprocess.DEVNULL, **kwargs)


def drive_c(build):
    """The Wine prefix's C: drive, for folders that should look like a user's."""
    return os.path.join(build, "wine", "prefix", "drive_c")


def windows_path(build, path):
    path = os.path.realpath(path)
    c = os.path.realpath(drive_c(build)) + os.sep
    if path.startswith(c):
        return "C:\\" + path[len(c):].replace("/", "\\")
    return "Z:" + path.replace("/", "\\")


def prepare(build, work, host, path):
    """A tool folder and a product installation below `work`; returns the tool's exe."""
    tool = os.path.join(work, "tool")
    product = os.path.join(work, "product")
    for folder in (tool, product):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    shutil.copy(os.path.join(build, "report-tool", "kvBugReporter.exe"), tool)
    files = os.path.join(build, "tests", "product", "files")
    for name in ("Korvel.exe", "kvCore.dll", "kvPlain.dll"):
        shutil.copy(os.path.join(files, name), product)
    for name, text in (("kvClient.log", "client started\r\nsettings opened\r\nno answer from the server\r\n"),
                       ("17.log", "older log\r\n"), ("18.log", "newest numbered log\r\nline two\r\n")):
        with open(os.path.join(product, name), "w", newline="") as f:
            f.write(text)
    with open(os.path.join(tool, "server.ini"), "w", newline="") as f:
        f.write(f"[Address]\r\nip={host}\r\npath={path}\r\n")
    wine(build, "reg", "add", PRODUCT_KEY, "/v", "Path", "/d", windows_path(build, product), "/f",
         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(tool, "kvBugReporter.exe")


def file_report(build, exe, description, name, email, phone, log, stay=False):
    """Runs the tray user; True when the tool said "Your report was sent.".
    A tool already running is used; with stay it keeps running afterwards."""
    with open(log, "w") as out:
        result = wine(build, os.path.join(build, "tests", "report", "file-report.exe"), windows_path(build, exe),
                      description, name, email, phone, *(["stay"] if stay else []), check=False, stdout=out,
                      stderr=subprocess.STDOUT, timeout=180)
    return result.returncode == 0


def wait_for_outbox(build, exe, seconds, log):
    """Waits until no report waits in the running tool's outbox, then ends the
    tool; True when the outbox emptied in time."""
    with open(log, "w") as out:
        result = wine(build, os.path.join(build, "tests", "report", "file-report.exe"), "--wait-outbox",
                      windows_path(build, exe), str(seconds), check=False, stdout=out, stderr=subprocess.STDOUT,
                      timeout=seconds + 120)
    return result.returncode == 0
