"""Archives whose directory records lie, written byte by byte for the tests:
an end record whose entry count is forged, and a small end record behind a
ZIP64 end record and locator that describe a much larger directory."""
import io
import struct
import zipfile


def stored(count, name="{}.log"):
    """A real archive of `count` empty stored entries."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            z.writestr(name.format(i), b"")
    return out.getvalue()


def split(archive):
    """(entries' bytes, central directory, end record) of an archive without a comment."""
    end = archive[-22:]
    assert end[:4] == b"PK\x05\x06"
    _, _, _, _, _, cd_size, cd_offset, _ = struct.unpack("<4s4H2LH", end)
    return archive[:cd_offset], archive[cd_offset:cd_offset + cd_size], end


def end_record(count, cd_size, cd_offset):
    return struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, count, count, cd_size, cd_offset, 0)


def forged_count(count, claimed):
    """`count` entries whose end record claims `claimed`."""
    body, directory, _ = split(stored(count))
    return body + directory + end_record(claimed, len(directory), len(body))


def zip64_directory(count, claimed=1):
    """`count` entries described by a ZIP64 end record and locator, behind an
    end record that claims `claimed` entries in a tiny directory (no count of
    0xFFFF anywhere)."""
    body, directory, _ = split(stored(count))
    record_at = len(body) + len(directory)
    zip64 = struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, count, count, len(directory), len(body))
    locator = struct.pack("<4sLQL", b"PK\x06\x07", 0, record_at, 1)
    return body + directory + zip64 + locator + end_record(claimed, 46, len(body))


def long_name(length):
    return stored(1, name="n" * length + "{}")


def packed_size_past_the_end(claimed):
    """One entry whose directory record claims `claimed` packed bytes."""
    body, directory, end = split(stored(1))
    directory = directory[:20] + struct.pack("<L", claimed) + directory[24:]
    return body + directory + end
