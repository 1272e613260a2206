/*
 * Keeps an archive error's kind, archive path, entry name and zlib code, and builds one sentence
 * from them: the archive and the error's text first, then the entry and the zlib code when each is
 * set.
 */
#include "ZipException.h"

CZipException::CZipException(zip::Error error, const std::string& archivePath, int zlibCode,
                             const std::string& entryName)
    : m_error(error), m_nZlibCode(zlibCode), m_strArchive(archivePath), m_strEntry(entryName)
{
}

std::string CZipException::GetDescription() const
{
    std::string text = "Cannot use the archive \"" + m_strArchive + "\": " + zip::ErrorText(m_error);
    if (!m_strEntry.empty())
        text += " (entry \"" + m_strEntry + "\")";
    if (m_nZlibCode != 0)
        text += " (zlib error " + std::to_string(m_nZlibCode) + ")";
    return text + ".";
}

void ThrowZipError(zip::Error error, const std::string& archivePath, int zlibCode, const std::string& entryName)
{
    // The exception is thrown as a pointer to a new object, so handlers catch it by pointer and
    // own it.
    throw new CZipException(error, archivePath, zlibCode, entryName);
}
