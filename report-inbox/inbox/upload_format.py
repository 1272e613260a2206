"""The upload that kvBugReporter sends, read exactly as the tool writes it.

The request is a POST with "Content-Type: multipart/form-data; boundary=B" and a
body of three pieces:

    --B\\r\\n
    Content-Disposition: form-data; user="U"; version="V"; usertext="T"; name="clientfile"; filename="F"\\r\\n
    \\r\\n
    <every byte of feed.zip>
    \\r\\n--B--\\r\\n

The values are put between the quotes as they are, nothing escaped, so a general
multipart parser reads a name or description holding a quote wrongly. This module
reads the known pieces from both ends instead:

- The header line ends at the first CR LF after the boundary line, and a blank
  line must follow it. None of the values can hold a line break: the tool turns
  every byte below 0x20 of the description into a space, a Windows path (the
  filename) cannot hold one, and the name comes from a single-line edit box.
- The line starts with the fixed text up to `user="` and ends with `"`.
- The filename is everything after the LAST `"; name="clientfile"; filename="`:
  a Windows path cannot hold a double quote, so any earlier occurrence of that
  text belongs to the description or the name.
- Between `user="` and the filename's separator stand U, V and T, joined by
  `"; version="` and `"; usertext="`. When a value holds one of these joints
  itself, the split is ambiguous. It is resolved so: the name ends at the FIRST
  `"; version="`, the version ends at the FIRST `"; usertext="` after it, and
  the description is all the rest. The version comes from the product program's
  version resource and the name is a short contact field, while the description
  is free text of up to 1024 bytes; so the description, the value most likely to
  hold such a text, is always kept whole. Only a name holding `"; version="`, or
  a version holding `"; usertext="`, would be split differently from what the
  user typed; the raw header line is kept with every report, so nothing is lost.
- The payload is everything between the blank line and the closing
  "\\r\\n--B--\\r\\n", which must end the body exactly at Content-Length.

The body is fed in chunks (`UploadParser.feed`) and the payload handed on as it
comes, holding back only as many bytes as the closing delimiter has; memory use
does not depend on the upload's size.
"""
import re

# The longest header the tool can send is about 1.5 KB (a 1024-byte description,
# a 50-character name, a 39-character version and a 259-character path).
MAX_HEAD = 8192

_PREFIX = b'Content-Disposition: form-data; user="'
_VERSION_JOINT = b'"; version="'
_USERTEXT_JOINT = b'"; usertext="'
_FILENAME_JOINT = b'"; name="clientfile"; filename="'

# RFC 2046 boundary characters; the tool's boundary is "--------" and 8 hex digits.
_BOUNDARY = re.compile(rb"[0-9A-Za-z'()+_,\-./:=? ]{0,69}[0-9A-Za-z'()+_,\-./:=?]")


class UploadError(Exception):
    """A request that is not the tool's upload. `status` is the HTTP answer."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


def boundary_from_content_type(value):
    """The boundary named by a Content-Type header (bytes), or UploadError 400."""
    if value is None:
        raise UploadError(400, "no Content-Type")
    media, _, params = value.partition(b";")
    if media.strip().lower() != b"multipart/form-data":
        raise UploadError(400, "Content-Type is not multipart/form-data")
    for param in params.split(b";"):
        name, equals, raw = param.strip().partition(b"=")
        if equals and name.strip().lower() == b"boundary":
            raw = raw.strip()
            if len(raw) >= 2 and raw[:1] == b'"' and raw[-1:] == b'"':
                raw = raw[1:-1]
            if not _BOUNDARY.fullmatch(raw):
                raise UploadError(400, "the boundary is not valid")
            return raw
    raise UploadError(400, "Content-Type names no boundary")


def parse_disposition(line):
    """The part's header line (bytes, without CR LF) read into its five values,
    as bytes: user, version, usertext, filename. See the module's notes."""
    if not line.startswith(_PREFIX) or not line.endswith(b'"') or len(line) < len(_PREFIX) + 1:
        raise UploadError(400, "the part header is not the report's Content-Disposition")
    inner = line[len(_PREFIX):-1]
    at = inner.rfind(_FILENAME_JOINT)
    if at < 0:
        raise UploadError(400, "the part header has no clientfile name")
    filename = inner[at + len(_FILENAME_JOINT):]
    head = inner[:at]
    v = head.find(_VERSION_JOINT)
    if v < 0:
        raise UploadError(400, "the part header has no version")
    user = head[:v]
    rest = head[v + len(_VERSION_JOINT):]
    t = rest.find(_USERTEXT_JOINT)
    if t < 0:
        raise UploadError(400, "the part header has no usertext")
    return {"user": user, "version": rest[:t], "usertext": rest[t + len(_USERTEXT_JOINT):], "filename": filename}


class UploadParser:
    """Reads one upload body of a known length in chunks.

    feed() returns the payload bytes that are certain (a list of pieces); finish()
    checks the end and returns the part's values. Any fault raises UploadError."""

    def __init__(self, boundary, content_length):
        self.boundary = boundary
        self.content_length = content_length
        self.received = 0
        self.opening = b"--" + boundary + b"\r\n"
        self.closing = b"\r\n--" + boundary + b"--\r\n"
        self.head = bytearray()
        self.in_payload = False
        self.tail = bytearray()  # payload candidates not yet known to be payload
        self.fields = None
        self.header_line = None
        self.payload_size = 0
        if content_length < len(self.opening) + len(_PREFIX) + 5 + len(self.closing):
            raise UploadError(400, "the body is too short for a report")

    def feed(self, chunk):
        """Takes the next piece of the body; returns the payload bytes now known
        to be payload, as a list of pieces (bytes or memoryview, possibly none)."""
        self.received += len(chunk)
        if self.received > self.content_length:
            raise UploadError(400, "more body than Content-Length says")
        if not self.in_payload:
            self.head += chunk
            if not self._read_head():
                return []
            chunk = bytes(self.head)
            self.head = bytearray()
        keep = len(self.closing)
        if len(chunk) >= keep:
            # The bytes held back so far are payload; so is all of this chunk
            # but its last `keep` bytes, which are held back in their turn.
            pieces = [bytes(self.tail), memoryview(chunk)[:-keep]] if self.tail else [memoryview(chunk)[:-keep]]
            self.tail = bytearray(chunk[-keep:])
        else:
            self.tail += chunk
            if len(self.tail) <= keep:
                return []
            pieces = [bytes(self.tail[:-keep])]
            del self.tail[:-keep]
        self.payload_size += sum(len(p) for p in pieces)
        return pieces

    def _read_head(self):
        head = self.head
        if len(head) >= len(self.opening) and not head.startswith(self.opening):
            raise UploadError(400, "the body does not start with the boundary")
        end = head.find(b"\r\n\r\n", len(self.opening))
        if end < 0:
            if len(head) > MAX_HEAD:
                raise UploadError(400, "the part header is too long")
            return False
        if end > MAX_HEAD:
            raise UploadError(400, "the part header is too long")
        line = bytes(head[len(self.opening):end])
        if b"\r\n" in line:
            raise UploadError(400, "the part has more than one header line")
        self.fields = parse_disposition(line)
        self.header_line = line
        del head[:end + 4]
        self.in_payload = True
        return True

    def finish(self):
        if self.received != self.content_length:
            raise UploadError(400, "the body is shorter than Content-Length says")
        if not self.in_payload:
            raise UploadError(400, "the body ends inside the part header")
        if bytes(self.tail) != self.closing:
            raise UploadError(400, "the body does not end with the closing boundary")
        return self.fields
