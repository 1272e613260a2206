// libFuzzer target for the name path: any bytes as a file's path, in a single-
// or double-byte code page or in UTF-8. Whatever the writer would store, the
// reader's safety rules must accept and map back to the same relative path; no
// stored name may hold an empty, "." or ".." component. In UTF-8, the form in
// which the restore checks every name, the same bytes are also taken as a
// stored name from a foreign archive: what the checks let through must pass a
// second, plain reading of the rules (no way out of the destination, no drive,
// stream, device, reserved character or trailing dot or blank).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "ZipFormat.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// The components of a stored name, split at '/' characters.
std::vector<std::string> Components(const std::string& name, const zip::LeadBytes& lead)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = zip::FindChar(name, '/', lead, start);
        parts.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

bool EqualsUpper(const std::string& text, const char* upper)
{
    size_t i = 0;
    for (; i < text.size() && upper[i]; ++i) {
        char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != upper[i])
            return false;
    }
    return i == text.size() && !upper[i];
}

// The rules of Windows names, read plainly, for one component of a relative
// path that the restore let through.
bool IsPlainSafeComponent(const std::string& part)
{
    if (part.empty() || part == "." || part == ".." || part.back() == '.' || part.back() == ' ')
        return false;
    for (unsigned char c : part)
        if (c < 0x20 || c == 0x7F || std::string("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string::npos)
            return false;
    std::string base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
        if (EqualsUpper(base, device))
            return false;
    bool comOrLpt = base.size() >= 4 && (EqualsUpper(base.substr(0, 3), "COM") || EqualsUpper(base.substr(0, 3), "LPT"));
    if (comOrLpt) {
        std::string digit = base.substr(3);
        if ((digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
            digit == "\xC2\xB3")
            return false;
    }
    return true;
}

// A stored UTF-8 name as a foreign archive may hold it, through the restore's
// checks.
void CheckForeignName(const std::string& name)
{
    std::string relative = zip::RelativePathFromStoredName(name);
    if (!zip::IsSafeRelativePath(relative))
        return;
    std::string path = relative;
    if (!path.empty() && path.back() == '\\')
        path.pop_back();  // a folder entry
    Check(!path.empty() && path[0] != '\\');
    size_t start = 0;
    for (;;) {
        size_t end = path.find('\\', start);
        Check(IsPlainSafeComponent(path.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // 0 (UTF-8, no lead bytes, as 1252) and the double-byte code pages.
    static const unsigned kCodePages[] = {65001, 932, 936, 949, 950, 1252};
    unsigned codePage = kCodePages[(data[0] & 0x7F) % 6];
    zip::LeadBytes lead = zip::LeadBytes::ForCodePage(codePage);
    bool fullPath = (data[0] & 0x80) == 0;
    std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
    if (codePage == 65001)
        CheckForeignName(path);

    std::string name = zip::StoredNameFromPath(path, fullPath, lead);
    if (name.empty())
        return 0;
    std::vector<std::string> parts = Components(name, lead);
    if (zip::IsFolderName(name, lead))
        parts.pop_back();  // the trailing '/' of a folder
    for (const std::string& part : parts)
        Check(!part.empty() && part != "." && part != "..");
    if (!zip::IsStorableName(name, lead))
        return 0;
    // Made again from its own relative path, a stored name does not change.
    std::string relative = zip::RelativePathFromStoredName(name, lead);
    Check(zip::StoredNameFromPath(relative, true, lead) == name);
    Check(zip::IsSafeRelativePath(relative, lead));
    Check(!zip::IsFolderName(relative, lead));
    std::string back = relative;
    zip::ReplaceChar(back, '\\', '/', lead);
    Check(back == name);
    Check(zip::FindChar(name, '\\', lead) == std::string::npos);
    return 0;
}
