// The framework's exception family. Objects are allocated with new, thrown by
// pointer, caught as CException* and released with Delete() by the catcher.
#pragma once
#include <windows.h>
#include <string>

class CException {
public:
    virtual ~CException() {}
    // Copies the description, NUL-terminated and cut to maxChars, into buffer.
    virtual BOOL GetErrorMessage(LPSTR buffer, UINT maxChars, PUINT helpContext = NULL) const;
    // The whole description.
    virtual std::string GetDescription() const = 0;
    void Delete() { delete this; }

protected:
    CException() {}
    CException(const CException&) = delete;
    CException& operator=(const CException&) = delete;
};

// A file-system error: what failed, on which file, and the system's error code.
class CFileException : public CException {
public:
    enum Cause {
        none, genericException, fileNotFound, badPath, tooManyOpenFiles, accessDenied,
        invalidFile, removeCurrentDir, directoryFull, badSeek, hardIO, sharingViolation,
        lockViolation, diskFull, endOfFile
    };

    CFileException(Cause cause, LONG osError, const std::string& fileName, const char* action = NULL);

    // Throws a CFileException for a Win32 error code on fileName. action says what
    // was being done ("create the archive"); it opens the description.
    [[noreturn]] static void ThrowOsError(LONG osError, const std::string& fileName, const char* action = NULL);
    static Cause OsErrorToCause(LONG osError);

    std::string GetDescription() const override;

    Cause m_cause;
    LONG m_lOsError;
    std::string m_strFileName;
    std::string m_strAction;
};

// Text of a Win32 error code, without the trailing line break.
std::string SystemErrorText(DWORD error);
