/*
 * Turns Win32 error codes into exception causes and readable text. CFileException::ThrowOsError
 * maps the code through OsErrorToCause and throws a heap-allocated exception. GetDescription
 * builds a sentence from the action and file name, then adds the system's message from
 * SystemErrorText. GetErrorMessage copies that description into a caller's buffer.
 */
#include "Exception.h"

// helpContext is zeroed whenever it is given. A null buffer or zero size returns FALSE and writes
// nothing. lstrcpynA keeps maxChars - 1 characters plus the terminator, so with maxChars 10 only
// the first nine characters are copied.
BOOL CException::GetErrorMessage(LPSTR buffer, UINT maxChars, PUINT helpContext) const
{
    if (helpContext)
        *helpContext = 0;
    if (!buffer || maxChars == 0)
        return FALSE;
    lstrcpynA(buffer, GetDescription().c_str(), static_cast<int>(maxChars));
    return TRUE;
}

// A null action becomes an empty string, which GetDescription reads as having no action.
CFileException::CFileException(Cause cause, LONG osError, const std::string& fileName, const char* action)
    : m_cause(cause), m_lOsError(osError), m_strFileName(fileName), m_strAction(action ? action : "")
{
}

// Throws a pointer from new, so the catch site holds the only reference to the object.
void CFileException::ThrowOsError(LONG osError, const std::string& fileName, const char* action)
{
    throw new CFileException(OsErrorToCause(osError), osError, fileName, action);
}

// Codes not listed fall to genericException; for example, ERROR_WRITE_PROTECT gives accessDenied.
CFileException::Cause CFileException::OsErrorToCause(LONG osError)
{
    switch (osError) {
    case NO_ERROR: return none;
    case ERROR_FILE_NOT_FOUND: return fileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE: return badPath;
    case ERROR_TOO_MANY_OPEN_FILES: return tooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return accessDenied;
    case ERROR_INVALID_HANDLE: return invalidFile;
    case ERROR_CURRENT_DIRECTORY: return removeCurrentDir;
    case ERROR_CANNOT_MAKE: return directoryFull;
    case ERROR_SEEK:
    case ERROR_NEGATIVE_SEEK: return badSeek;
    case ERROR_SHARING_VIOLATION: return sharingViolation;
    case ERROR_LOCK_VIOLATION: return lockViolation;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return diskFull;
    case ERROR_HANDLE_EOF: return endOfFile;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_NOT_READY:
    case ERROR_GEN_FAILURE: return hardIO;
    default: return genericException;
    }
}

// With action "open", file a.txt and ERROR_FILE_NOT_FOUND, the result is the line Cannot open
// "a.txt". followed by a newline and the system's text for that code.
std::string CFileException::GetDescription() const
{
    std::string text;
    if (!m_strAction.empty())
        text = "Cannot " + m_strAction + " \"" + m_strFileName + "\".";
    else
        text = "An error occurred with \"" + m_strFileName + "\".";
    std::string reason = SystemErrorText(static_cast<DWORD>(m_lOsError));
    if (!reason.empty())
        text += "\n" + reason;
    return text;
}

// NO_ERROR gives an empty string, so GetDescription adds no second line. The system text loses its
// trailing line break and spaces.
std::string SystemErrorText(DWORD error)
{
    if (error == NO_ERROR)
        return std::string();
    char* text = NULL;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, error, 0, reinterpret_cast<LPSTR>(&text), 0, NULL);
    std::string result;
    if (length && text) {
        result.assign(text, length);
        LocalFree(text);
        while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
            result.pop_back();
    } else {
        char code[32];
        // The buffer of 32 holds the longest case, "System error 4294967295.", which is 24
        // characters.
        wsprintfA(code, "System error %lu.", static_cast<unsigned long>(error));
        result = code;
    }
    return result;
}
