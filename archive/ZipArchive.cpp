/*
 * Opens an archive to write or to read, and closes it, with Reset as the one way back to the
 * closed state: it drops the handle, the buffers, the queued entries, the directory and the pool.
 * Create mode makes the file, its buffered writer and the thread choice. Existing mode takes the
 * file's size and reads the central directory through a FileSource. Any failure after the handle
 * is open resets before the exception leaves, so the object is closed again. Close writes the
 * queued entries and the directory only for a created archive.
 */
#include "ZipArchive.h"

#include "ChunkedDeflater.h"
#include "Exception.h"
#include "WinNames.h"
#include "ZipArchiveFile.h"
#include "ZipException.h"

namespace {

constexpr size_t kWriteBufferSize = 256 * 1024;
constexpr size_t kReadAheadSize = 64 * 1024;

}  // namespace

ZipArchive::ZipArchive()
    : m_hFile(INVALID_HANDLE_VALUE), m_mode(Create), m_nFileSize(0), m_nReadStart(0), m_nReadLength(0),
      m_nDeflateThreads(1), m_nChunkSize(0),
      m_nTempCounter(0), m_bTargetsExist(false),
      m_lastDosTime(), m_lastUtcTime(), m_bLastTimeKnown(false)
{
}

ZipArchive::~ZipArchive()
{
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
}

void ZipArchive::Reset()
{
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    m_entries.clear();
    m_queued.clear();
    m_writer.reset();
    m_output.reset();
    m_nFileSize = 0;
    m_nReadStart = 0;
    m_nReadLength = 0;
    m_directory = zip::Directory();
    m_chunked.reset();  // its threads end here
    m_strLastFolder.clear();
    m_strDestination.clear();
    m_strLongDestination.clear();
    m_bTargetsExist = false;
    m_bLastTimeKnown = false;
}

unsigned ZipArchive::GetCount() const
{
    // A created archive counts both written and queued entries: 3 written and 2 still on the pool
    // give 5.
    return static_cast<unsigned>(m_mode == Create ? m_entries.size() + m_queued.size() : m_directory.entries.size());
}

void ZipArchive::Open(const char* path, OpenMode mode)
{
    std::wstring wide;
    winio::ToWide(CP_ACP, path ? path : "", wide);
    OpenPath(wide, mode);
    // Set after OpenPath, so errors raised while opening name the display form of the wide path.
    m_strPath = path ? path : "";  // messages name it as it was given
}

void ZipArchive::Open(const wchar_t* path, OpenMode mode)
{
    OpenPath(path ? path : L"", mode);
}

void ZipArchive::OpenPath(const std::wstring& path, OpenMode mode)
{
    Reset();
    m_strPath = winio::DisplayPath(path);
    m_mode = mode;
    std::wstring longPath = path.empty() ? path : winio::LongPath(path);
    // An empty long form falls back to the path as given, so that CreateFileW reports the error
    // for it.
    if (longPath.empty())
        longPath = path;
    m_inBuffer.resize(zip::kCopyBufferSize);
    m_outBuffer.resize(zip::kCopyBufferSize);

    if (mode == Create) {
        m_hFile = CreateFileW(longPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
        if (m_hFile == INVALID_HANDLE_VALUE)
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strPath, "create the archive");
        m_output.reset(new FileOutput(*this));
        m_writer.reset(new zip::BufferedWriter(*m_output, kWriteBufferSize));
        ChooseDeflateThreads();
        return;
    }

    m_hFile = CreateFileW(longPath.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, NULL);
    if (m_hFile == INVALID_HANDLE_VALUE)
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strPath, "open the archive");
    LARGE_INTEGER size;
    if (!GetFileSizeEx(m_hFile, &size)) {
        // Taken before Reset, whose CloseHandle may change the last error.
        DWORD error = GetLastError();
        Reset();
        CFileException::ThrowOsError(static_cast<LONG>(error), m_strPath, "open the archive");
    }
    m_nFileSize = static_cast<uint64_t>(size.QuadPart);
    m_readAhead.resize(kReadAheadSize);
    FileSource source(*this);
    zip::Error error;
    try {
        error = zip::ReadDirectory(source, m_directory);
    } catch (...) {
        Reset();
        throw;
    }
    if (error != zip::Error::None) {
        Reset();
        ThrowZipError(error, m_strPath);
    }
}

void ZipArchive::ThrowWriteError(DWORD error) const
{
    CFileException::ThrowOsError(static_cast<LONG>(error), m_strPath, "write to the archive");
}

void ZipArchive::Close()
{
    if (m_hFile == INVALID_HANDLE_VALUE)
        return;
    if (m_mode == Create) {
        try {
            // A write that failed earlier left the file unfinishable, so no directory is written
            // after it.
            if (m_writer->Broken())
                ThrowWriteError(ERROR_WRITE_FAULT);
            WriteQueuedEntries();
            WriteDirectory();
        } catch (...) {
            Reset();
            throw;
        }
        HANDLE file = m_hFile;
        // Cleared before CloseHandle so that Reset cannot close the same handle a second time.
        m_hFile = INVALID_HANDLE_VALUE;
        if (!CloseHandle(file)) {
            DWORD error = GetLastError();
            Reset();
            ThrowWriteError(error);
        }
    }
    Reset();
}
