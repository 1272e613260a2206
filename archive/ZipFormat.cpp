#include "ZipFormat.h"

#include <cstring>

namespace zip {

const char* ErrorText(Error error)
{
    switch (error) {
    case Error::None: return "no error";
    case Error::NotAnArchive: return "the file is not a ZIP archive";
    case Error::Truncated: return "the archive is truncated";
    case Error::BadEndRecord: return "the end record of the archive is damaged";
    case Error::Unsupported: return "spanned and ZIP64 archives are not supported";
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

constexpr int kDosFirstYear = 1980;
constexpr int kDosLastYear = 2107;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

int Clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

}  // namespace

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
    d.date = static_cast<uint16_t>(((c.year - kDosFirstYear) << 9) | (c.month << 5) | c.day);
    d.time = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
    return d;
}

CivilTime FromDosDateTime(uint16_t date, uint16_t time)
{
    CivilTime c;
    c.year = kDosFirstYear + (date >> 9);
    c.month = Clamp((date >> 5) & 0x0F, 1, 12);
    c.day = Clamp(date & 0x1F, 1, DaysInMonth(c.year, c.month));
    c.hour = Clamp(time >> 11, 0, 23);
    c.minute = Clamp((time >> 5) & 0x3F, 0, 59);
    c.second = Clamp((time & 0x1F) * 2, 0, 58);
    return c;
}

size_t EncodeLocalHeader(const EntryHeader& e, unsigned char* out)
{
    Put32(out + 0, kLocalHeaderSignature);
    Put16(out + 4, kVersion);                  // version needed to extract
    Put16(out + 6, e.flags);
    Put16(out + 8, e.method);
    Put16(out + 10, e.modified.time);
    Put16(out + 12, e.modified.date);
    Put32(out + 14, e.crc);
    Put32(out + 18, e.compressedSize);
    Put32(out + 22, e.uncompressedSize);
    Put16(out + 26, static_cast<uint16_t>(e.name.size()));
    Put16(out + 28, 0);                        // extra field length
    std::memcpy(out + kLocalHeaderSize, e.name.data(), e.name.size());
    return kLocalHeaderSize + e.name.size();
}

size_t EncodeCentralHeader(const EntryHeader& e, unsigned char* out)
{
    Put32(out + 0, kCentralHeaderSignature);
    Put16(out + 4, kVersion);                  // version made by: MS-DOS/Windows attributes
    Put16(out + 6, kVersion);                  // version needed to extract
    Put16(out + 8, e.flags);
    Put16(out + 10, e.method);
    Put16(out + 12, e.modified.time);
    Put16(out + 14, e.modified.date);
    Put32(out + 16, e.crc);
    Put32(out + 20, e.compressedSize);
    Put32(out + 24, e.uncompressedSize);
    Put16(out + 28, static_cast<uint16_t>(e.name.size()));
    Put16(out + 30, 0);                        // extra field length
    Put16(out + 32, 0);                        // comment length
    Put16(out + 34, 0);                        // disk number start
    Put16(out + 36, 0);                        // internal attributes
    Put32(out + 38, e.externalAttributes);
    Put32(out + 42, e.localHeaderOffset);
    std::memcpy(out + kCentralHeaderSize, e.name.data(), e.name.size());
    return kCentralHeaderSize + e.name.size();
}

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

namespace {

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
    size_t start = IsDriveAt(path, 0) ? 2 : 0;
    while (start < path.size() && path[start] == '\\')
        ++start;
    return path.substr(start);
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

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
    return false;
}

bool IsSafeComponent(const std::string& component)
{
    if (component.empty())
        return false;
    for (unsigned char c : component) {
        if (c < 0x20 || c == 0x7F || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' ||
            c == '*' || c == '/')
            return false;
    }
    char last = component.back();
    if (last == '.' || last == ' ')
        return false;  // also "." and ".."
    return !IsDeviceName(component);
}

}  // namespace

std::string StoredNameFromPath(const std::string& path, bool fullPath)
{
    std::string name;
    if (fullPath) {
        name = DropDriveAndLeadingBackslashes(path);
    } else {
        size_t slash = path.find_last_of('\\');
        name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (IsDriveAt(name, 0))
            name.erase(0, 2);
    }
    for (char& c : name)
        if (c == '\\')
            c = '/';
    return name;
}

std::string RelativePathFromStoredName(const std::string& name)
{
    std::string path = name;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return DropDriveAndLeadingBackslashes(path);
}

bool IsFolderName(const std::string& name)
{
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

bool IsSafeRelativePath(const std::string& path)
{
    std::string p = path;
    if (!p.empty() && p.back() == '\\')
        p.pop_back();  // a folder entry
    if (p.empty())
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = p.find('\\', start);
        if (!IsSafeComponent(p.substr(start, end == std::string::npos ? std::string::npos : end - start)))
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

}  // namespace zip
