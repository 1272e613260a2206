// The upload's request body around the archive's bytes, and the values that go
// into it. Portable, so it is unit-tested natively too.
#pragma once
#include <cstdint>
#include <string>

namespace report {

// The boundary of the upload: eight hyphens and the tick count as eight
// lower-case hexadecimal digits.
std::string MakeBoundary(uint32_t tickCount);

// The user text as it is sent: cleaned with the '|' kept, then cut to its first
// 1,024 bytes.
std::string UploadUserText(const std::string& text);

// The request body's first and last pieces around the archive's bytes:
//   --B\r\nContent-Disposition: form-data; user="..."; version="..";
//   usertext="..."; name="clientfile"; filename="..."\r\n\r\n
//   \r\n--B--\r\n
// Values go between the quotes as they are, except that a carriage return or
// line feed in one becomes a space: no value can end the header line.
std::string BodyHead(const std::string& boundary, const std::string& user, const std::string& version,
                     const std::string& userText, const std::string& fileName);
std::string BodyTail(const std::string& boundary);

}  // namespace report
