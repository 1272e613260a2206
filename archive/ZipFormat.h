// ZIP format code without I/O: record layouts, DOS times, stored names, path
// checks and the error kinds of the archive component. Free of windows.h so it
// builds and is tested natively too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace zip {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndRecordSignature = 0x06054b50;
constexpr uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64EndRecordSize = 56;  // without an extensible data sector
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kDataDescriptorMinSize = 12;  // CRC and two sizes, without the optional signature
// The local header's CRC-32, compressed and uncompressed size: three 32-bit
// fields at this offset, patched in once the entry's data has been written.
constexpr size_t kLocalHeaderCrcOffset = 14;
constexpr size_t kCrcAndSizesSize = 12;

constexpr uint16_t kVersion = 20;        // made by (high byte 0: MS-DOS and Windows) and needed
constexpr uint16_t kVersionZip64 = 45;   // the same for an entry or archive with ZIP64 fields
// Made by Windows NTFS (high byte 10), version 2.0: the entries whose names are
// in UTF-8. The attributes mean the same; Info-ZIP's unzip turns the names of
// MS-DOS entries from OEM into ISO 8859-1 even when flag 11 says they are UTF-8.
constexpr uint16_t kVersionMadeByNtfs = (10 << 8) | kVersion;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagUtf8 = 0x0800;
// Flags a reader may meet and still read the entry: the deflate options (bits 1
// and 2), a data descriptor (3) and UTF-8 names (11).
constexpr uint16_t kFlagsUnderstood = 0x0002 | 0x0004 | kFlagDataDescriptor | kFlagUtf8;

constexpr size_t kCopyBufferSize = 65535;
// The values that mark a field whose true value is in a ZIP64 record: 32-bit
// sizes and offsets, 16-bit counts and disk numbers. A value at or above the
// marker goes into the ZIP64 records; a reader takes a marker without its ZIP64
// field beside it for the value it says.
constexpr uint32_t kZip64Marker32 = 0xFFFFFFFFu;
constexpr uint16_t kZip64Marker16 = 0xFFFF;
constexpr uint16_t kZip64ExtraId = 0x0001;
// The longest extra field an entry may have of its own: the rest of the
// 65,535 bytes is room for its ZIP64 field (4 + 3 * 8 bytes at most).
constexpr size_t kZip64FieldMaxSize = 4 + 3 * 8;
constexpr size_t kMaxOwnExtraLength = 0xFFFF - kZip64FieldMaxSize;
// The largest central directory a reader loads: the directory is held in
// memory, with the entries it describes, in a 32-bit process.
constexpr uint64_t kMaxDirectorySize = 256u << 20;

// Keep ErrorText() in ZipFormat.cpp in step with this list.
enum class Error {
    None,
    NotAnArchive,        // no end record
    Truncated,           // a record or the data runs past the end of the file
    BadEndRecord,        // comment length, disk numbers or counts of the end record disagree
    Unsupported,         // spanned archive, or a directory too large to load
    BadDirectory,        // the central directory does not hold the declared entries
    BadOffset,           // an offset or size lies outside the entry area
    Overlap,             // entries overlap each other or the central directory
    LocalHeaderMismatch, // the local header disagrees with the directory
    UnsupportedMethod,   // neither stored nor deflated
    UnsupportedFlags,    // a general-purpose flag this reader does not know
    Encrypted,
    SizeMismatch,        // the data does not have its declared sizes
    TooMuchData,         // more output than the declared size
    BadCrc,              // the data does not match its CRC-32
    DataError,           // the deflate stream is damaged
    CompressionError,    // zlib failed while compressing
    UnsafeName,          // a stored name that would leave the destination or name a device
    NameTooLong,
};

const char* ErrorText(Error error);

// Little-endian field access.
inline uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void Put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Broken-down local time, as the platform reports it.
struct CivilTime {
    int year, month, day, hour, minute, second;
};

struct DosDateTime {
    uint16_t date;
    uint16_t time;
};

// DOS dates run from 1980-01-01 00:00:00 to 2107-12-31 23:59:58 with seconds
// halved. A time outside that range is clamped to its nearest end, never wrapped.
DosDateTime ToDosDateTime(const CivilTime& t);
// The reverse; fields out of range in a foreign archive are clamped into a valid
// calendar time (month 1..12, day 1..days in that month, 23:59:58 at most).
CivilTime FromDosDateTime(uint16_t date, uint16_t time);

// Everything an entry needs to be written: header fields of the local and the
// central header.
struct EntryHeader {
    std::string name;             // stored name, '/' separators
    std::string extra;            // extra field, in both headers (empty for most entries)
    // Version made by: the host system in the high byte (0 MS-DOS, 10 NTFS);
    // the central header raises the version in the low byte to 4.5 for an
    // entry with a ZIP64 field.
    uint16_t versionMadeBy = kVersion;
    uint16_t flags = 0;
    uint16_t method = kMethodDeflated;
    DosDateTime modified = {0x21, 0};  // 1980-01-01
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint32_t externalAttributes = 0;
    uint64_t localHeaderOffset = 0;
    // The sizes go into ZIP64 fields of both headers (the 32-bit fields hold
    // the marker). Chosen before the data is written, when the file may reach
    // 4 GiB; sizes too large for 32 bits need it.
    bool zip64Sizes = false;
};

// True when the entry has a ZIP64 extra field in its central header: ZIP64
// sizes, or a local header that lies at 4 GiB or beyond.
bool NeedsZip64(const EntryHeader& e);
// The sizes of the records with name and extra fields (the ZIP64 one included).
size_t LocalHeaderLength(const EntryHeader& e);
size_t CentralHeaderLength(const EntryHeader& e);

// Writes the records into out, which must hold the length above. The ZIP64
// extra field, where the entry needs one, follows the entry's extra field.
size_t EncodeLocalHeader(const EntryHeader& e, unsigned char* out);
size_t EncodeCentralHeader(const EntryHeader& e, unsigned char* out);
void EncodeEndRecord(uint16_t entries, uint32_t directorySize, uint32_t directoryOffset, unsigned char* out);

// The records after the central directory: the end record alone, or, when the
// count, the directory's size or its offset reaches its field's marker, the
// ZIP64 end record and its locator in front of it (the end record's fields
// then hold the value where it fits, the marker where it does not). Returns the
// bytes written to out, which holds kEndRecordsMaxSize.
constexpr size_t kEndRecordsMaxSize = kZip64EndRecordSize + kZip64LocatorSize + kEndRecordSize;
bool NeedsZip64EndRecord(uint64_t entries, uint64_t directorySize, uint64_t directoryOffset);
size_t EncodeEndRecords(uint64_t entries, uint64_t directorySize, uint64_t directoryOffset, unsigned char* out);

// Little-endian 64-bit fields.
inline uint64_t Get64(const unsigned char* p) { return Get32(p) | (uint64_t(Get32(p + 4)) << 32); }
inline void Put64(unsigned char* p, uint64_t v)
{
    Put32(p, static_cast<uint32_t>(v));
    Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The ZIP64 extra field of an extra field area, found once: its data and size.
// Duplicate: the area holds more than one (a damaged header). A block that runs
// past the area ends the search.
enum class Zip64Field { Missing, Found, Duplicate };
Zip64Field FindZip64Field(const unsigned char* extra, size_t length, const unsigned char*& data, size_t& size);

// Which bytes begin a two-byte character in a code page. In the double-byte
// code pages (932, 936, 949, 950) the second byte of a character may be any of
// 0x40..0xFE, the backslash (0x5C) and '|' included, so every scan of a path
// steps over whole characters. A single-byte code page has no lead bytes.
class LeadBytes {
public:
    LeadBytes();
    // From the platform's lead-byte ranges (CPINFO::LeadByte): pairs of first
    // and last byte, ended by a pair of zeros or by count.
    static LeadBytes FromRanges(const unsigned char* ranges, size_t count);
    // The double-byte code pages 932, 936, 949 and 950; any other gives none.
    static LeadBytes ForCodePage(unsigned codePage);

    bool IsLead(unsigned char c) const { return m_lead[c]; }
    // The length of the character that begins at s[i]: 2 for a lead byte with a
    // byte after it, otherwise 1.
    size_t CharLength(const std::string& s, size_t i) const
    {
        return m_lead[static_cast<unsigned char>(s[i])] && i + 1 < s.size() && s[i + 1] != '\0' ? 2 : 1;
    }

private:
    bool m_lead[256];
};

// Positions of the character separator (a single-byte character) in s, found
// character by character.
size_t FindChar(const std::string& s, char c, const LeadBytes& lead, size_t from = 0);
size_t FindLastChar(const std::string& s, char c, const LeadBytes& lead);
// True when the last character of s is c (a trailing byte that belongs to a
// double-byte character does not count).
bool EndsWithChar(const std::string& s, char c, const LeadBytes& lead);
// Replaces every character from by to (both single-byte characters).
void ReplaceChar(std::string& s, char from, char to, const LeadBytes& lead);

// The stored name of a file: with fullPath, the path less a drive ("x:") and
// leading backslashes; without, the part after the last backslash ('/' counts
// as a backslash, as in every Windows path). Backslashes become '/'. Empty and "." components are dropped, an inner ".." takes the
// component before it away, and a ".." with nothing before it is dropped, so
// the name never leaves the place below a destination that the path had below
// its root (".\a.txt" -> "a.txt", "a\..\b\c" -> "b/c", "..\docs\x" -> "docs/x").
// A trailing backslash (a folder) stays as a trailing '/'. lead: the code page
// of path (the caller has turned it into the OEM code page).
std::string StoredNameFromPath(const std::string& path, bool fullPath, const LeadBytes& lead = LeadBytes());

// The relative path of a stored name: '/' becomes '\', then a drive and leading
// backslashes are dropped.
std::string RelativePathFromStoredName(const std::string& name, const LeadBytes& lead = LeadBytes());

// Checks a relative path made by RelativePathFromStoredName before anything is
// written for it. Refused: empty; a ".." component or any component that ends in
// a dot or a space; a ':' (second drive, alternate data stream); control
// characters; one of <>"|?*; an empty component; a component that is a device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$), with or without an
// extension. One trailing backslash is allowed (a folder entry). The restore
// checks names in UTF-8 (no lead bytes), where no byte of a character other
// than ASCII is below 0x80.
bool IsSafeRelativePath(const std::string& path, const LeadBytes& lead = LeadBytes());

// True when the stored name denotes a folder (ends in '/' or '\').
bool IsFolderName(const std::string& name, const LeadBytes& lead = LeadBytes());

// True when a file's stored name (from StoredNameFromPath, in the code page of
// lead) is one a restore takes and puts back at the same relative place: not
// empty, not a folder, its relative path passes IsSafeRelativePath and is the
// name itself with '\' for '/'. The writer stores no other name, so that what
// is backed up can be given back.
bool IsStorableName(const std::string& name, const LeadBytes& lead = LeadBytes());

// The start of a destination folder that names a root and cannot be created:
// "x:", "\\server\share", "\\?\x:", "\\?\UNC\server\share", "\\.\x:" (and
// "\\?\" or "\\.\" with any other first component). 0 for a path below the
// current drive's root or a relative one. Never counts a trailing backslash.
size_t DestinationRootLength(const std::string& destination, const LeadBytes& lead = LeadBytes());

// The Unicode Path extra field (header id 0x7075) of Info-ZIP: version 1, the
// CRC-32 of the stored name, and the name in UTF-8. Written beside a stored
// name that the OEM code page could not hold exactly.
constexpr uint16_t kUnicodePathExtraId = 0x7075;
std::string UnicodePathExtraField(const std::string& storedName, const std::string& utf8Name);
// Looks for a version-1 Unicode Path field in an extra field area whose CRC-32
// matches storedName; utf8Name receives its name. A field with another CRC is
// stale (the name was changed by a tool that did not know the field): ignored.
bool FindUnicodePath(const unsigned char* extra, size_t length, const std::string& storedName,
                     std::string& utf8Name);

}  // namespace zip
