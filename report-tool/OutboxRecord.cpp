/*
 * Encodes a record as the magic line and five length-prefixed fields, and decodes it back only
 * when the bytes parse exactly to their end.
 */
#include "OutboxRecord.h"

namespace report {

namespace {

const char kMagic[] = "KVOUTBOX 1\r\n";
const size_t kMagicSize = sizeof(kMagic) - 1;
// Ten digits keep a length below 10^10, so it fits in an unsigned long long without an overflow
// check; leading zeros count toward the ten.
const size_t kMaxDigits = 10;

void PutField(std::string& out, const std::string& field)
{
    out += std::to_string(field.size());
    out += "\r\n";
    out += field;
    out += "\r\n";
}

// Reads one field at pos and moves pos past it.
bool GetField(const std::string& bytes, size_t& pos, std::string& field)
{
    size_t digits = 0;
    unsigned long long length = 0;
    while (pos + digits < bytes.size() && bytes[pos + digits] >= '0' && bytes[pos + digits] <= '9') {
        if (++digits > kMaxDigits)
            return false;
        length = length * 10 + static_cast<unsigned>(bytes[pos + digits - 1] - '0');
    }
    if (digits == 0 || bytes.compare(pos + digits, 2, "\r\n") != 0)
        return false;
    // For "3\r\nabc\r\n" at pos 0: one digit, length 3, pos 3, five bytes left, the field "abc",
    // then pos 8.
    pos += digits + 2;
    // Compared with the bytes left before the conversion to size_t, so a length too big for size_t
    // fails here instead of being cut.
    if (length > bytes.size() - pos || bytes.size() - pos - length < 2)
        return false;
    size_t size = static_cast<size_t>(length);
    if (bytes.compare(pos + size, 2, "\r\n") != 0)
        return false;
    field.assign(bytes, pos, size);
    pos += size + 2;
    return true;
}

}  // namespace

std::string EncodeOutboxRecord(const OutboxRecord& record)
{
    std::string out(kMagic);
    // Allows kMaxDigits digits and two CRLF pairs per field on top of the bytes, so one allocation
    // covers a usual record.
    out.reserve(kMagicSize + record.user.size() + record.version.size() + record.userText.size() +
                record.fileName.size() + record.archive.size() + 5 * (kMaxDigits + 4));
    PutField(out, record.user);
    PutField(out, record.version);
    PutField(out, record.userText);
    PutField(out, record.fileName);
    PutField(out, record.archive);
    return out;
}

bool DecodeOutboxRecord(const std::string& bytes, OutboxRecord& record)
{
    if (bytes.compare(0, kMagicSize, kMagic) != 0)
        return false;
    size_t pos = kMagicSize;
    // Stops at the first field that fails; the last test rejects any bytes after the archive.
    return GetField(bytes, pos, record.user) && GetField(bytes, pos, record.version) &&
           GetField(bytes, pos, record.userText) && GetField(bytes, pos, record.fileName) &&
           GetField(bytes, pos, record.archive) && pos == bytes.size();
}

}  // namespace report
