"""Bodies of the tool's upload, for the tests: the recorded one of the real
program, and ones made here in the same layout with other values."""
import io
import os
import zipfile

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
BOUNDARY = b"--------0001e240"


def recorded():
    """(content type, body) of the upload the real kvBugReporter sent under Wine."""
    with open(os.path.join(FIXTURES, "real-upload.type"), "rb") as f:
        content_type = f.read().strip()
    with open(os.path.join(FIXTURES, "real-upload.body"), "rb") as f:
        return content_type, f.read()


def content_type(boundary=BOUNDARY):
    return b"multipart/form-data; boundary=" + boundary


def body(payload, user=b"Ann", version=b"5.4.3.210", usertext=b"It froze", filename=b"C:\\kvtools\\feed.zip",
         boundary=BOUNDARY):
    """The body exactly as the tool builds it."""
    return (b"--" + boundary + b"\r\nContent-Disposition: form-data; user=\"" + user + b"\"; version=\"" + version
            + b"\"; usertext=\"" + usertext + b"\"; name=\"clientfile\"; filename=\"" + filename + b"\"\r\n\r\n"
            + payload + b"\r\n--" + boundary + b"--\r\n")


JPEG = bytes.fromhex(  # a 1x1 grey JPEG
    "ffd8ffe000104a46494600010100000100010000ffdb004300080606070605080707070909080a0c140d0c0b0b0c1912130f14"
    "1d1a1f1e1d1a1c1c20242e2720222c231c1c2837292c30313434341f27393d38323c2e333432ffc0000b08000100010101"
    "1100ffc4001f0000010501010101010100000000000000000102030405060708090a0bffc400b5100002010303020403"
    "050504040000017d01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a16"
    "1718191a25262728292a3435363738393a434445464748494a535455565758595a636465666768696a73747576777879"
    "7a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4"
    "d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9faffda0008010100003f00fbd3ffd9")


def userinpt(description="It froze", name="Ann", email="ann@example.com", phone="123", winver="Windows XP , build 2600",
             codepage="cp1252"):
    return (f"[User]\r\nUserInput={description}\r\nName={name}\r\nEmail={email}\r\nPhone={phone}\r\n\r\n"
            f"[Versions]\r\nWinver={winver}\r\nInternetExplorer=8.0\r\nKorvel.exe=5.4.3.210\r\n"
            f"kvCore.dll=1.0.0.7\r\n\r\n[Processes]\r\n0=explorer.exe\r\n1=kvBugReporter.exe\r\n").encode(codepage)


def feed_zip(entries=None, **user):
    """A feed.zip in the tool's layout (deflated entries, names without folders)."""
    if entries is None:
        entries = [("KVCLIENT.LOG", b"client started\r\nclient stopped\r\n"), ("18.log", b"newest log\r\n"),
                   ("sshot.jpg", JPEG), ("userinpt.txt", userinpt(**user))]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return out.getvalue()
