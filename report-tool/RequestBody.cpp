/*
 * Builds the text that surrounds the archive in the multipart upload, and the values placed in it.
 */
#include "RequestBody.h"

#include <cstdio>

#include "ReportText.h"

namespace report {

std::string MakeBoundary(uint32_t tickCount)
{
    char boundary[32];
    // The precision pads to eight digits, and a 32-bit count never needs more. So tick 0x1A2B
    // gives "--------00001a2b".
    std::snprintf(boundary, sizeof(boundary), "--------%.8lx", static_cast<unsigned long>(tickCount));
    return boundary;
}

std::string UploadUserText(const std::string& text)
{
    std::string result = CleanText(text, Bar::Kept);
    // CleanText keeps the length, so this cuts at the 1,024th byte of the original text.
    if (result.size() > 1024)
        result.resize(1024);
    return result;
}

namespace {

std::string HeaderValue(const std::string& value)
{
    std::string safe = value;
    for (char& c : safe)
        if (c == '\r' || c == '\n')
            c = ' ';
    return safe;
}

}  // namespace

std::string BodyHead(const std::string& boundary, const std::string& user, const std::string& version,
                     const std::string& userText, const std::string& fileName)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; user=\"" + HeaderValue(user) + "\"; version=\"" +
           HeaderValue(version) + "\"; usertext=\"" + HeaderValue(userText) +
           "\"; name=\"clientfile\"; filename=\"" + HeaderValue(fileName) + "\"\r\n\r\n";
}

std::string BodyTail(const std::string& boundary)
{
    return "\r\n--" + boundary + "--\r\n";
}

}  // namespace report
