// Archive errors: our kind of error, the underlying zlib or system code, and the
// archive's path.
#pragma once
#include <string>

#include "Exception.h"
#include "ZipFormat.h"

class CZipException : public CException {
public:
    CZipException(zip::Error error, const std::string& archivePath, int zlibCode = 0, const std::string& entryName = "");

    std::string GetDescription() const override;

    zip::Error m_error;
    int m_nZlibCode;            // zlib's return code, when zlib reported the error
    std::string m_strArchive;
    std::string m_strEntry;     // the entry concerned, when there is one
};

[[noreturn]] void ThrowZipError(zip::Error error, const std::string& archivePath, int zlibCode = 0,
                                const std::string& entryName = "");
