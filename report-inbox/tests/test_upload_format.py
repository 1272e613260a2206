"""The upload parser on a table of bodies, each fed whole and in small chunks."""
import io
import zipfile

import pytest

from inbox.upload_format import UploadError, UploadParser, boundary_from_content_type
from uploads import BOUNDARY, body, recorded


def parse(content_type, data, length=None, chunk=None):
    """(fields, header line, payload) or the UploadError's status and reason."""
    parser = UploadParser(boundary_from_content_type(content_type), len(data) if length is None else length)
    payload = bytearray()
    step = chunk or len(data) or 1
    for at in range(0, len(data), step):
        for piece in parser.feed(data[at:at + step]):
            payload += piece
    fields = parser.finish()
    return fields, parser.header_line, bytes(payload)


def test_the_recorded_upload_of_the_real_program():
    content_type, data = recorded()
    for chunk in (None, 1, 7, 1000):
        fields, line, payload = parse(content_type, data, chunk=chunk)
        assert fields == {
            "user": b'Ann "Annie" Example; Jr.',
            "version": b"5.4.3.210",
            "usertext": b'The "Options" dialog froze; see "; version="2" in the log',
            "filename": b"C:\\kvtools\\tool\\feed.zip",
        }
        assert line.startswith(b'Content-Disposition: form-data; user="Ann "Annie"')
        boundary = content_type.split(b"boundary=")[1]
        assert data == b"--" + boundary + b"\r\n" + line + b"\r\n\r\n" + payload + b"\r\n--" + boundary + b"--\r\n"
        names = zipfile.ZipFile(io.BytesIO(payload)).namelist()
        assert names == ["KVCLIENT.LOG", "18.log", "sshot.jpg", "userinpt.txt"]


LONGEST = dict(user=b"N" * 50, version=b"V" * 39, usertext=b"T" * 1024, filename=b"C:\\" + b"p" * 247 + b"feed.zip")

GOOD = [
    # (what, body arguments, expected fields)
    ("plain", {}, {}),
    ("quotes in the description", dict(usertext=b'say "hi"'), {}),
    ('"; in the description', dict(usertext=b'a"; b="c'), {}),
    ("the filename joint in the description",
     dict(usertext=b'x"; name="clientfile"; filename="D:\\evil'), {}),
    ("joints of the other fields in the description", dict(usertext=b'"; version="1"; usertext="2'), {}),
    ('quotes and "; in the name', dict(user=b'O"Brien"; Jr.'), {}),
    ("empty values", dict(user=b"", version=b"", usertext=b""), {}),
    ("the longest fields the tool sends", LONGEST, {}),
    ("empty archive", dict(payload=b""), {}),
    ("payload holding the closing boundary", dict(payload=b"\r\n--" + BOUNDARY + b"--\r\nmore"), {}),
    # A name holding the version joint is split at its first one (see the parser's notes).
    ("version joint in the name", dict(user=b'A"; version="B'),
     {"user": b"A", "version": b'B"; version="5.4.3.210'}),
]


@pytest.mark.parametrize("what,args,override", GOOD, ids=[row[0] for row in GOOD])
@pytest.mark.parametrize("chunk", [None, 1, 5, 4096])
def test_good_bodies(what, args, override, chunk):
    args = dict(args)
    payload = args.pop("payload", b"PK\x05\x06" + bytes(18))
    data = body(payload, **args)
    fields, line, got = parse(b"multipart/form-data; boundary=" + BOUNDARY, data, chunk=chunk)
    want = {"user": b"Ann", "version": b"5.4.3.210", "usertext": b"It froze", "filename": b"C:\\kvtools\\feed.zip"}
    want.update({k: v for k, v in args.items() if k in want})
    want.update(override)
    assert fields == want
    assert got == payload
    assert line == data.split(b"\r\n")[1]


ZIP = b"PK\x05\x06" + bytes(18)
TYPE = b"multipart/form-data; boundary=" + BOUNDARY

BAD = [
    # (what, content type, body, Content-Length or None for the body's, status)
    ("no boundary in the type", b"multipart/form-data", body(ZIP), None, 400),
    ("not multipart", b"application/zip", body(ZIP), None, 400),
    ("another boundary in the body", TYPE, body(ZIP, boundary=b"--------deadbeef"), None, 400),
    ("wrong closing boundary", TYPE, body(ZIP)[:-4] + b"x--\r\n", None, 400),
    ("no closing boundary", TYPE, body(ZIP)[:-len(BOUNDARY) - 8] + b"\r\n", None, 400),
    ("truncated body", TYPE, body(ZIP)[:-10], len(body(ZIP)), 400),
    ("Content-Length shorter than the body", TYPE, body(ZIP), len(body(ZIP)) - 5, 400),
    ("truncated inside the header", TYPE, body(ZIP)[:60], len(body(ZIP)), 400),
    ("no user parameter", TYPE, body(ZIP).replace(b'user="', b'usr="'), None, 400),
    ("no clientfile", TYPE, body(ZIP).replace(b'name="clientfile"', b'name="file"'), None, 400),
    ("another header line", TYPE, body(ZIP).replace(b"\r\n\r\nPK", b"\r\nContent-Type: x\r\n\r\nPK"), None, 400),
    ("header too long", TYPE, body(ZIP, usertext=b"x" * 9000), None, 400),
    ("a general multipart body", TYPE,
     b"--" + BOUNDARY + b'\r\nContent-Disposition: form-data; name="clientfile"; filename="f.zip"\r\n\r\n'
     + ZIP + b"\r\n--" + BOUNDARY + b"--\r\n", None, 400),
    ("too short", TYPE, b"--" + BOUNDARY + b"--\r\n", None, 400),
]


@pytest.mark.parametrize("what,content_type,data,length,status", BAD, ids=[row[0] for row in BAD])
def test_bad_bodies(what, content_type, data, length, status):
    for chunk in (None, 3):
        with pytest.raises(UploadError) as error:
            parse(content_type, data, length=length, chunk=chunk)
        assert error.value.status == status


def test_more_body_than_content_length():
    parser = UploadParser(BOUNDARY, 100)
    with pytest.raises(UploadError):
        parser.feed(b"x" * 101)


@pytest.mark.parametrize("value,boundary", [
    (b"multipart/form-data; boundary=--------0001e240", b"--------0001e240"),
    (b'Multipart/Form-Data; charset=x; BOUNDARY="a b"', b"a b"),
])
def test_boundary_from_content_type(value, boundary):
    assert boundary_from_content_type(value) == boundary


@pytest.mark.parametrize("value", [None, b"multipart/form-data; boundary=", b"multipart/form-data; boundary=a\x00b",
                                   b"multipart/form-data; boundary=" + b"x" * 71])
def test_bad_content_types(value):
    with pytest.raises(UploadError):
        boundary_from_content_type(value)
