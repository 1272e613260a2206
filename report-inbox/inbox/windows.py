"""Windows versions by name, from the "Winver=" line a report carries: the tool
names the versions up to Server 2003 itself and calls every later one
"Unknown OS", with the build number after it."""
import re

_WINVER = re.compile(r"^(?P<name>.*?)\s*,\s*build\s+(?P<build>\d+)\s*$")

# Builds of the versions the tool does not name. Windows 8.1 and later tell a
# program without a compatibility manifest that they are 6.2, build 9200.
_BUILDS = [
    (6000, 6000, "Windows Vista"),
    (6001, 6001, "Windows Vista SP1 / Server 2008"),
    (6002, 6003, "Windows Vista SP2 / Server 2008 SP2"),
    (7600, 7600, "Windows 7 / Server 2008 R2"),
    (7601, 7601, "Windows 7 SP1 / Server 2008 R2 SP1"),
    (9200, 9200, "Windows 8 or later"),
    (9600, 9600, "Windows 8.1 / Server 2012 R2"),
    (10240, 21999, "Windows 10 / Server 2016 or later"),
    (22000, 99999, "Windows 11 / Server 2022 or later"),
]


def name(winver):
    """The name of the Windows version of a "Winver" value: "Windows XP
    Service Pack 2" for "Windows XP Service Pack 2, build 2600", "Windows 7 SP1
    / Server 2008 R2 SP1" for "Unknown OS, build 7601"; the value itself when
    it is not in that form; "unknown" when there is none."""
    if not winver:
        return "unknown"
    match = _WINVER.match(winver)
    if not match:
        return winver.strip()[:100] or "unknown"
    given, build = match.group("name").strip(), int(match.group("build"))
    if given.startswith("Unknown OS"):
        for low, high, known in _BUILDS:
            if low <= build <= high:
                return known
        return f"Unknown OS, build {build}"
    return " ".join(given.split())
