/*
 * Provides the format-level helpers for archives: error texts, DOS date-time conversion with
 * clamping, and encoding of local headers, central headers and end records, which adds a ZIP64
 * extra field or ZIP64 end record only when a value reaches its 32- or 16-bit marker. It also
 * scans extra areas for the ZIP64 and Unicode Path blocks. The name functions walk strings whole
 * character by whole character through LeadBytes, so a trail byte of a double-byte code page is
 * never mistaken for a separator. StoredNameFromPath turns a local path into a stored name;
 * IsStorableName, IsSafeRelativePath and DestinationRootLength judge stored names and destinations
 * for restoring.
 */
#include "ZipFormat.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <zlib.h>

namespace zip {

// Returns a static string that the caller does not free; the text after the switch is reached by a
// value that no case matches, such as one cast from an integer.
const char* ErrorText(Error error)
{
    switch (error) {
    case Error::None: return "no error";
    case Error::NotAnArchive: return "the file is not a ZIP archive";
    case Error::Truncated: return "the archive is truncated";
    case Error::BadEndRecord: return "the end record of the archive is damaged";
    case Error::Unsupported: return "the archive is spanned, or its directory is too large";
    case Error::BadDirectory: return "the central directory is damaged";
    case Error::BadOffset: return "an entry lies outside the archive";
    case Error::Overlap: return "entries of the archive overlap";
    case Error::LocalHeaderMismatch: return "a local header does not match the central directory";
    case Error::UnsupportedMethod: return "an entry uses an unsupported compression method";
    case Error::UnsupportedFlags: return "an entry uses unsupported features";
    case Error::Encrypted: return "an entry is encrypted";
    case Error::SizeMismatch: return "an entry does not have its declared size";
    case Error::TooMuchData: return "an entry holds more data than declared";
    case Error::BadCrc: return "the data of an entry does not match its CRC-32";
    case Error::DataError: return "the compressed data of an entry is damaged";
    case Error::CompressionError: return "the data could not be compressed";
    case Error::UnsafeName: return "an entry has a name that is not allowed";
    case Error::NameTooLong: return "an entry's path is too long";
    }
    return "unknown archive error";
}

namespace {

// The DOS date keeps the year as an offset from 1980 in seven bits, so 1980 + 127 = 2107 is the
// last year it can hold.
constexpr int kDosFirstYear = 1980;
constexpr int kDosLastYear = 2107;

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must already be in 1..12, since it indexes days as month - 1; both callers clamp it before
// calling.
int DaysInMonth(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Expects low <= high; a value below low gives low, one above high gives high.
int Clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

}  // namespace

// A year outside the DOS range becomes the earliest or latest representable moment as a whole, not
// just a clamped year, so an early date cannot end up later than a real date in 1980. The day is
// clamped against the clamped month, e.g. 2023-02-30 becomes 2023-02-28.
DosDateTime ToDosDateTime(const CivilTime& t)
{
    CivilTime c = t;
    if (c.year < kDosFirstYear)
        c = {kDosFirstYear, 1, 1, 0, 0, 0};
    else if (c.year > kDosLastYear)
        c = {kDosLastYear, 12, 31, 23, 59, 59};
    c.month = Clamp(c.month, 1, 12);
    c.day = Clamp(c.day, 1, DaysInMonth(c.year, c.month));
    c.hour = Clamp(c.hour, 0, 23);
    c.minute = Clamp(c.minute, 0, 59);
    c.second = Clamp(c.second, 0, 59);
    DosDateTime d;
    // Year - 1980 goes in bits 9-15, the month in bits 5-8 and the day in bits 0-4; e.g.
    // 2024-03-15 gives (44 << 9) | (3 << 5) | 15 = 22528 + 96 + 15 = 22639.
    d.date = static_cast<uint16_t>(((c.year - kDosFirstYear) << 9) | (c.month << 5) | c.day);
    // The hour goes in bits 11-15 and the minute in bits 5-10; seconds are kept in two-second
    // steps, so 59 is stored as 29 and read back as 58.
    d.time = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
    return d;
}

// Reads the same bit layout. The year field has seven bits, so the year needs no clamp, but a
// stored month of 0 or 13-15, a day past the month's end, an hour up to 31 or a minute up to 63
// can occur and are clamped.
CivilTime FromDosDateTime(uint16_t date, uint16_t time)
{
    CivilTime c;
    c.year = kDosFirstYear + (date >> 9);
    c.month = Clamp((date >> 5) & 0x0F, 1, 12);
    c.day = Clamp(date & 0x1F, 1, DaysInMonth(c.year, c.month));
    c.hour = Clamp(time >> 11, 0, 23);
    c.minute = Clamp((time >> 5) & 0x3F, 0, 59);
    // A stored 30 or 31 would give 60 or 62 seconds; 58 is the largest even value below 60.
    c.second = Clamp((time & 0x1F) * 2, 0, 58);
    return c;
}

namespace {

// When either size reaches the marker, or the entry asks for ZIP64 sizes, both sizes go to the
// ZIP64 field, because the local header's ZIP64 block holds them as a pair.
bool Zip64Sizes(const EntryHeader& e)
{
    return e.zip64Sizes || e.compressedSize >= kZip64Marker32 || e.uncompressedSize >= kZip64Marker32;
}

// A value equal to the marker counts as well, because the marker in a 32-bit field tells readers
// to look in the ZIP64 field.
bool Zip64Offset(const EntryHeader& e) { return e.localHeaderOffset >= kZip64Marker32; }

// Version made by: the entry's host system (high byte) with the higher of its
// version and the one its fields need.
uint16_t MadeBy(uint16_t madeBy, uint16_t needed)
{
    // e.g. madeBy 0x0314 with needed 0x2D keeps host byte 0x03 and takes max(0x14, 0x2D), giving
    // 0x032D.
    return static_cast<uint16_t>((madeBy & 0xFF00) | std::max<uint16_t>(madeBy & 0xFF, needed));
}

// Truncation only happens when the callers' Zip64Sizes or Zip64Offset test said the value is below
// the marker, so it fits in 32 bits.
uint32_t Field32(uint64_t value, bool inZip64) { return inZip64 ? kZip64Marker32 : static_cast<uint32_t>(value); }

// The ZIP64 extra field: the local header's holds both sizes; the central
// header's the sizes and the offset whose fields hold the marker, in that order.
size_t Zip64FieldLength(const EntryHeader& e, bool central)
{
    // e.g. a central header with ZIP64 sizes and offset carries three values: 4 bytes of id and
    // length plus 3 * 8 = 28 bytes; no values means no block at all.
    size_t values = (Zip64Sizes(e) ? 2 : 0) + (central && Zip64Offset(e) ? 1 : 0);
    return values ? 4 + 8 * values : 0;
}

size_t PutZip64Field(const EntryHeader& e, bool central, unsigned char* out)
{
    size_t length = Zip64FieldLength(e, central);
    if (!length)
        return 0;
    Put16(out, kZip64ExtraId);
    // The block length does not count its own four bytes of id and length.
    Put16(out + 2, static_cast<uint16_t>(length - 4));
    unsigned char* p = out + 4;
    // Uncompressed size comes before compressed size, the order the ZIP64 field defines.
    if (Zip64Sizes(e)) {
        Put64(p, e.uncompressedSize);
        Put64(p + 8, e.compressedSize);
        p += 16;
    }
    if (central && Zip64Offset(e))
        Put64(p, e.localHeaderOffset);
    return length;
}

// The name and the extra fields after a record of size fixed.
size_t PutNameAndExtra(const EntryHeader& e, bool central, unsigned char* out, size_t fixed)
{
    // out must have room for LocalHeaderLength or CentralHeaderLength bytes, matching central; the
    // fixed part is written by the caller.
    unsigned char* p = out + fixed;
    std::memcpy(p, e.name.data(), e.name.size());
    p += e.name.size();
    // memcpy is undefined with a null pointer even for length 0, and an empty vector's data() may
    // be null.
    if (!e.extra.empty())
        std::memcpy(p, e.extra.data(), e.extra.size());
    p += e.extra.size();
    p += PutZip64Field(e, central, p);
    // Returns the whole record length, fixed part included, which equals LocalHeaderLength or
    // CentralHeaderLength for the same entry and central flag.
    return static_cast<size_t>(p - out);
}

}  // namespace

// Either condition raises the version needed to extract in both headers, including the local one,
// which never stores the offset.
bool NeedsZip64(const EntryHeader& e) { return Zip64Sizes(e) || Zip64Offset(e); }

// The name and extra lengths are cast into 16-bit fields when encoded, so callers must keep each
// header's name and combined extra length within 65535.
size_t LocalHeaderLength(const EntryHeader& e)
{
    return kLocalHeaderSize + e.name.size() + e.extra.size() + Zip64FieldLength(e, false);
}

size_t CentralHeaderLength(const EntryHeader& e)
{
    return kCentralHeaderSize + e.name.size() + e.extra.size() + Zip64FieldLength(e, true);
}

size_t EncodeLocalHeader(const EntryHeader& e, unsigned char* out)
{
    bool sizes64 = Zip64Sizes(e);
    Put32(out + 0, kLocalHeaderSignature);
    Put16(out + 4, NeedsZip64(e) ? kVersionZip64 : kVersion);  // version needed to extract
    Put16(out + 6, e.flags);
    Put16(out + 8, e.method);
    Put16(out + 10, e.modified.time);
    Put16(out + 12, e.modified.date);
    Put32(out + kLocalHeaderCrcOffset, e.crc);
    Put32(out + 18, Field32(e.compressedSize, sizes64));
    Put32(out + 22, Field32(e.uncompressedSize, sizes64));
    Put16(out + 26, static_cast<uint16_t>(e.name.size()));
    // The extra length counts the ZIP64 block that PutNameAndExtra appends after the caller's
    // extra bytes.
    Put16(out + 28, static_cast<uint16_t>(e.extra.size() + Zip64FieldLength(e, false)));
    return PutNameAndExtra(e, false, out, kLocalHeaderSize);
}

size_t EncodeCentralHeader(const EntryHeader& e, unsigned char* out)
{
    bool sizes64 = Zip64Sizes(e);
    uint16_t version = NeedsZip64(e) ? kVersionZip64 : kVersion;
    Put32(out + 0, kCentralHeaderSignature);
    Put16(out + 4, MadeBy(e.versionMadeBy, version));  // host: attributes' meaning; version
    Put16(out + 6, version);                   // version needed to extract
    Put16(out + 8, e.flags);
    Put16(out + 10, e.method);
    Put16(out + 12, e.modified.time);
    Put16(out + 14, e.modified.date);
    Put32(out + 16, e.crc);
    Put32(out + 20, Field32(e.compressedSize, sizes64));
    Put32(out + 24, Field32(e.uncompressedSize, sizes64));
    Put16(out + 28, static_cast<uint16_t>(e.name.size()));
    Put16(out + 30, static_cast<uint16_t>(e.extra.size() + Zip64FieldLength(e, true)));
    Put16(out + 32, 0);                        // comment length
    Put16(out + 34, 0);                        // disk number start
    Put16(out + 36, 0);                        // internal attributes
    Put32(out + 38, e.externalAttributes);
    // The offset has its own test, separate from the sizes, so an entry with large sizes at a
    // small offset keeps a plain 32-bit offset, and the reverse.
    Put32(out + 42, Field32(e.localHeaderOffset, Zip64Offset(e)));
    return PutNameAndExtra(e, true, out, kCentralHeaderSize);
}

// Writes a single-disk end record with no comment; each value must already fit its field, which
// EncodeEndRecords ensures by passing markers.
void EncodeEndRecord(uint16_t entries, uint32_t directorySize, uint32_t directoryOffset, unsigned char* out)
{
    Put32(out + 0, kEndRecordSignature);
    Put16(out + 4, 0);                         // this disk
    Put16(out + 6, 0);                         // disk with the central directory
    Put16(out + 8, entries);                   // entries on this disk
    Put16(out + 10, entries);                  // entries in all
    Put32(out + 12, directorySize);
    Put32(out + 16, directoryOffset);
    Put16(out + 20, 0);                        // comment length
}

// Reaching a marker, not only exceeding it, needs ZIP64, since a marker in the classic record
// sends readers to the ZIP64 end record.
bool NeedsZip64EndRecord(uint64_t entries, uint64_t directorySize, uint64_t directoryOffset)
{
    return entries >= kZip64Marker16 || directorySize >= kZip64Marker32 || directoryOffset >= kZip64Marker32;
}

// out must hold kEndRecordsMaxSize bytes; when ZIP64 is needed it receives the ZIP64 end record,
// its locator and the classic end record in that order, and the return value is the number of
// bytes written.
size_t EncodeEndRecords(uint64_t entries, uint64_t directorySize, uint64_t directoryOffset, unsigned char* out)
{
    if (!NeedsZip64EndRecord(entries, directorySize, directoryOffset)) {
        EncodeEndRecord(static_cast<uint16_t>(entries), static_cast<uint32_t>(directorySize),
                        static_cast<uint32_t>(directoryOffset), out);
        return kEndRecordSize;
    }
    unsigned char* record = out;
    Put32(record + 0, kZip64EndRecordSignature);
    // Twelve bytes are excluded: the 4-byte signature and this 8-byte size field.
    Put64(record + 4, kZip64EndRecordSize - 12);  // the size of the rest of the record
    Put16(record + 12, kVersionZip64);           // version made by
    Put16(record + 14, kVersionZip64);           // version needed to extract
    Put32(record + 16, 0);                       // this disk
    Put32(record + 20, 0);                       // disk with the central directory
    Put64(record + 24, entries);                 // entries on this disk
    Put64(record + 32, entries);                 // entries in all
    Put64(record + 40, directorySize);
    Put64(record + 48, directoryOffset);
    unsigned char* locator = record + kZip64EndRecordSize;
    Put32(locator + 0, kZip64LocatorSignature);
    Put32(locator + 4, 0);                       // disk with the ZIP64 end record
    // Correct only when the caller writes these records directly after the central directory.
    Put64(locator + 8, directoryOffset + directorySize);  // the ZIP64 end record follows the directory
    Put32(locator + 16, 1);                      // disks in all
    // Values that fit are kept and those that do not are replaced by their markers, so the classic
    // record stays valid for readers without ZIP64 support.
    EncodeEndRecord(static_cast<uint16_t>(entries < kZip64Marker16 ? entries : kZip64Marker16),
                    directorySize < kZip64Marker32 ? static_cast<uint32_t>(directorySize) : kZip64Marker32,
                    directoryOffset < kZip64Marker32 ? static_cast<uint32_t>(directoryOffset) : kZip64Marker32,
                    locator + kZip64LocatorSize);
    return kEndRecordsMaxSize;
}

// Walks the extra area block by block (2-byte id, 2-byte length, data). A block whose length runs
// past the area stops the scan, keeping any ZIP64 block found before it. A second ZIP64 block
// returns Duplicate at once instead of choosing one. data and size are set only when a block is
// found.
Zip64Field FindZip64Field(const unsigned char* extra, size_t length, const unsigned char*& data, size_t& size)
{
    Zip64Field found = Zip64Field::Missing;
    size_t position = 0;
    // The subtraction cannot underflow, because position only advances over blocks checked to fit,
    // so it never passes length; e.g. length 6 with a block declaring 4 bytes fails 4 > 6 - 0 - 4
    // and stops.
    while (length - position >= 4) {
        uint16_t id = Get16(extra + position);
        size_t blockSize = Get16(extra + position + 2);
        if (blockSize > length - position - 4)
            break;
        if (id == kZip64ExtraId) {
            if (found == Zip64Field::Found)
                return Zip64Field::Duplicate;
            found = Zip64Field::Found;
            data = extra + position + 4;
            size = blockSize;
        }
        position += 4 + blockSize;
    }
    return found;
}

// With no lead bytes marked, every byte is its own character.
LeadBytes::LeadBytes()
{
    std::memset(m_lead, 0, sizeof(m_lead));
}

// ranges holds inclusive low-high byte pairs; a pair of two zeros ends the list early, and an odd
// last byte is ignored. e.g. {0x81, 0x9F, 0xE0, 0xFC} marks 0x81-0x9F and 0xE0-0xFC.
LeadBytes LeadBytes::FromRanges(const unsigned char* ranges, size_t count)
{
    LeadBytes lead;
    for (size_t i = 0; i + 1 < count && (ranges[i] || ranges[i + 1]); i += 2)
        for (unsigned c = ranges[i]; c <= ranges[i + 1]; ++c)
            lead.m_lead[c] = true;
    return lead;
}

// Any other code page gets no lead bytes and is walked byte by byte.
LeadBytes LeadBytes::ForCodePage(unsigned codePage)
{
    static const unsigned char k932[] = {0x81, 0x9F, 0xE0, 0xFC};  // Shift JIS
    static const unsigned char kRest[] = {0x81, 0xFE};              // GBK, Unified Hangul, Big5
    switch (codePage) {
    case 932: return FromRanges(k932, sizeof(k932));
    case 936:
    case 949:
    case 950: return FromRanges(kRest, sizeof(kRest));
    default: return LeadBytes();
    }
}

// Steps over whole characters, so a trail byte equal to c, such as 0x5C ('\') as the second byte
// of a Shift JIS character, is never matched; from must fall on a character boundary.
size_t FindChar(const std::string& s, char c, const LeadBytes& lead, size_t from)
{
    for (size_t i = from; i < s.size(); i += lead.CharLength(s, i))
        if (s[i] == c)
            return i;
    return std::string::npos;
}

// The scan has to run forward, because walking backwards cannot tell a trail byte from a
// single-byte character.
size_t FindLastChar(const std::string& s, char c, const LeadBytes& lead)
{
    size_t found = std::string::npos;
    for (size_t i = 0; i < s.size(); i += lead.CharLength(s, i))
        if (s[i] == c)
            found = i;
    return found;
}

// True only when the last whole character is the single byte c: for a two-byte last character,
// last points at its lead byte, so last + 1 != size. An empty string gives false.
bool EndsWithChar(const std::string& s, char c, const LeadBytes& lead)
{
    size_t last = std::string::npos;
    for (size_t i = 0; i < s.size(); i += lead.CharLength(s, i))
        last = i;
    return last != std::string::npos && last + 1 == s.size() && s[last] == c;
}

// Only bytes at character starts are replaced, so a trail byte equal to from keeps its value.
void ReplaceChar(std::string& s, char from, char to, const LeadBytes& lead)
{
    for (size_t i = 0; i < s.size(); i += lead.CharLength(s, i))
        if (s[i] == from)
            s[i] = to;
}

namespace {

// An ASCII letter followed by ':' at i; no separator is required after it, so "c:x" counts too.
bool IsDriveAt(const std::string& s, size_t i)
{
    if (s.size() < i + 2 || s[i + 1] != ':')
        return false;
    char c = s[i];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Drops "x:" and then every leading backslash.
std::string DropDriveAndLeadingBackslashes(const std::string& path)
{
    // e.g. C:\\dir\f gives dir\f. Only a drive at the very start is dropped, so \c:x gives c:x,
    // which IsStorableName's round-trip comparison then detects.
    size_t start = IsDriveAt(path, 0) ? 2 : 0;
    while (start < path.size() && path[start] == '\\')
        ++start;
    return path.substr(start);
}

// Converts ASCII only; other bytes are returned unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// b must be uppercase ASCII; e.g. "con" and "Con" both equal "CON".
bool EqualsNoCase(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (Upper(a[i]) != b[i])
            return false;
    return true;
}

// e.g. "nul.txt" has base "nul" and "CON .log" has base "CON", both devices; a name with no dot is
// checked whole.
bool IsDeviceName(const std::string& component)
{
    // The device check looks at the part before the first dot, less trailing blanks.
    std::string base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (const char* device : kDevices)
        if (EqualsNoCase(base, device))
            return true;
    // COM0-9 and LPT0-9, and with the superscript digits of the ANSI code page
    // (\xB9, \xB2, \xB3), which Windows takes as device names too.
    if (base.size() == 4 && (EqualsNoCase(base.substr(0, 3), "COM") || EqualsNoCase(base.substr(0, 3), "LPT"))) {
        unsigned char digit = static_cast<unsigned char>(base[3]);
        if ((digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3)
            return true;
    }
    // The same superscript digits in UTF-8 (U+00B9, U+00B2, U+00B3).
    if (base.size() == 5 && (EqualsNoCase(base.substr(0, 3), "COM") || EqualsNoCase(base.substr(0, 3), "LPT")) &&
        static_cast<unsigned char>(base[3]) == 0xC2) {
        unsigned char digit = static_cast<unsigned char>(base[4]);
        if (digit == 0xB9 || digit == 0xB2 || digit == 0xB3)
            return true;
    }
    return false;
}

// Rejects empty components, control characters, the characters Windows forbids in names, names
// ending in a dot or a space (Windows strips these, so "a." would name "a") and device names. '\'
// needs no test, since callers split components on it.
bool IsSafeComponent(const std::string& component, const LeadBytes& lead)
{
    if (component.empty())
        return false;
    for (size_t i = 0; i < component.size(); i += lead.CharLength(component, i)) {
        if (lead.CharLength(component, i) == 2)
            continue;  // a double-byte character; its second byte may look like '|' or '\'
        unsigned char c = static_cast<unsigned char>(component[i]);
        if (c < 0x20 || c == 0x7F || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' ||
            c == '*' || c == '/')
            return false;
    }
    if (EndsWithChar(component, '.', lead) || EndsWithChar(component, ' ', lead))
        return false;  // also "." and ".."
    return !IsDeviceName(component);
}

}  // namespace

std::string StoredNameFromPath(const std::string& path, bool fullPath, const LeadBytes& lead)
{
    std::string windowsPath = path;
    ReplaceChar(windowsPath, '/', '\\', lead);  // Windows takes either as a separator
    std::string rest;
    if (fullPath) {
        rest = DropDriveAndLeadingBackslashes(windowsPath);
    } else {
        size_t slash = FindLastChar(windowsPath, '\\', lead);
        rest = slash == std::string::npos ? windowsPath : windowsPath.substr(slash + 1);
        if (IsDriveAt(rest, 0))
            rest.erase(0, 2);
    }
    std::vector<std::string> kept;
    size_t start = 0;
    for (;;) {
        size_t end = FindChar(rest, '\\', lead, start);
        std::string component = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A ".." with nothing kept before it is dropped, so \..\x gives "x" and the name never
        // climbs above its start.
        if (component == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (!component.empty() && component != ".") {
            kept.push_back(component);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string name;
    for (const std::string& component : kept) {
        if (!name.empty())
            name += '/';
        name += component;
    }
    // The test is on rest, because the trailing separator only yields an empty last component,
    // which is dropped.
    if (!name.empty() && EndsWithChar(rest, '\\', lead))
        name += '/';  // a folder
    return name;
}

// e.g. "/etc/x" gives etc\x and "c:/x" gives x; ".." components are left in place, for
// IsSafeRelativePath to reject.
std::string RelativePathFromStoredName(const std::string& name, const LeadBytes& lead)
{
    std::string path = name;
    ReplaceChar(path, '/', '\\', lead);
    return DropDriveAndLeadingBackslashes(path);
}

// Either separator counts, since a stored name may use '\'.
bool IsFolderName(const std::string& name, const LeadBytes& lead)
{
    return EndsWithChar(name, '/', lead) || EndsWithChar(name, '\\', lead);
}

// One trailing backslash is removed so a folder entry passes; then each component between
// backslashes must be safe, so a\\b or a second trailing backslash yields an empty component and
// fails, and "\" alone gives an empty path and fails.
bool IsSafeRelativePath(const std::string& path, const LeadBytes& lead)
{
    std::string p = path;
    if (EndsWithChar(p, '\\', lead))
        p.pop_back();  // a folder entry
    if (p.empty())
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = FindChar(p, '\\', lead, start);
        if (!IsSafeComponent(p.substr(start, end == std::string::npos ? std::string::npos : end - start), lead))
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Empty names and folders are refused. The comparison rejects any name that conversion changes:
// "/x" comes back as "x", "c:/x" as "x", and "a\b" as "a/b".
bool IsStorableName(const std::string& name, const LeadBytes& lead)
{
    if (name.empty() || IsFolderName(name, lead))
        return false;
    std::string relative = RelativePathFromStoredName(name, lead);
    if (!IsSafeRelativePath(relative, lead))
        return false;
    // The restore puts it at the same place: nothing in front of it (such as a
    // second drive, "c:/x") is dropped on the way back.
    ReplaceChar(relative, '\\', '/', lead);
    return relative == name;
}

// Returns the length of destination's root: 2 for "C:", 0 for a relative path or one starting with
// a single backslash, or the end of "\\server\share" and of "\\?\" or "\\.\" prefixes. e.g.
// \\srv\share\dir gives 11, the index of the backslash after "share".
size_t DestinationRootLength(const std::string& destination, const LeadBytes& lead)
{
    const std::string& d = destination;
    if (IsDriveAt(d, 0))
        return 2;
    if (d.size() < 2 || d[0] != '\\' || d[1] != '\\')
        return 0;
    // The end of the component that begins at from (without its backslash).
    auto componentEnd = [&](size_t from) {
        size_t end = FindChar(d, '\\', lead, from);
        return end == std::string::npos ? d.size() : end;
    };
    // "server\share" from from on; a share name that is missing or empty leaves
    // the server alone.
    auto shareEnd = [&](size_t from) {
        size_t server = componentEnd(from);
        if (server >= d.size())
            return server;
        size_t share = componentEnd(server + 1);
        return share == server + 1 ? server : share;
    };
    // e.g. \\?\C:\x gives 6, the end of "C:", while \\?\UNC\srv\share\x goes on to measure server
    // and share after "UNC"; a bare \\?\UNC gives its full length.
    if (d.size() >= 4 && (d[2] == '?' || d[2] == '.') && d[3] == '\\') {
        size_t first = componentEnd(4);
        if (!EqualsNoCase(d.substr(4, first - 4), "UNC") || first >= d.size())
            return first;  // "\\?\x:", "\\.\x:", "\\?\Volume{...}"
        return shareEnd(first + 1);
    }
    return shareEnd(2);
}

// Builds a Unicode Path block: id, length, version 1, the CRC-32 of the stored name, then the
// UTF-8 name, 9 bytes plus the name. The data length is 5 plus the UTF-8 length, so utf8Name must
// be shorter than 65531 bytes; e.g. a 6-byte name gives length 11 and a 15-byte block.
std::string UnicodePathExtraField(const std::string& storedName, const std::string& utf8Name)
{
    std::string field(9, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&field[0]);
    Put16(p, kUnicodePathExtraId);
    Put16(p + 2, static_cast<uint16_t>(5 + utf8Name.size()));
    p[4] = 1;  // version
    Put32(p + 5, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(storedName.data()),
                                             static_cast<uInt>(storedName.size()))));
    return field + utf8Name;
}

// Takes the first version-1 Unicode Path block whose CRC matches storedName, so a block describing
// a different stored name is skipped and the scan goes on. size > 5 requires at least one byte of
// name, so an empty Unicode name is never taken.
bool FindUnicodePath(const unsigned char* extra, size_t length, const std::string& storedName, std::string& utf8Name)
{
    size_t position = 0;
    while (length - position >= 4) {
        uint16_t id = Get16(extra + position);
        size_t size = Get16(extra + position + 2);
        const unsigned char* data = extra + position + 4;
        if (size > length - position - 4)
            return false;  // a block that runs past the area: nothing after it is trusted
        if (id == kUnicodePathExtraId && size > 5 && data[0] == 1) {
            uint32_t crc = static_cast<uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(storedName.data()), static_cast<uInt>(storedName.size())));
            if (Get32(data + 1) == crc) {
                utf8Name.assign(reinterpret_cast<const char*>(data + 5), size - 5);
                return true;
            }
        }
        position += 4 + size;
    }
    return false;
}

}  // namespace zip
