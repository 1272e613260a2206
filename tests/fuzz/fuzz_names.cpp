// libFuzzer target for the name path: any bytes as a file's path, in a single-
// or double-byte code page. Whatever the writer would store, the reader's
// safety rules must accept and map back to the same relative path; no stored
// name may hold an empty, "." or ".." component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const unsigned kCodePages[] = {1252, 932, 936, 949, 950};
    zip::LeadBytes lead = zip::LeadBytes::ForCodePage(kCodePages[(data[0] & 0x7F) % 5]);
    bool fullPath = (data[0] & 0x80) == 0;
    std::string path(reinterpret_cast<const char*>(data + 1), size - 1);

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
