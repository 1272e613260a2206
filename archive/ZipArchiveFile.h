// The archive's own file as the format code sees it: the source an existing
// archive is read from, and the output a created one is written to. Inside the
// archive component only.
#pragma once
#include <algorithm>
#include <cstring>

#include "Exception.h"
#include "WinFile.h"
#include "ZipArchive.h"

// The archive file as the reader's source; read errors raise CFileException.
// Reads are positioned (no separate seek) and small ones are served from a
// read-ahead window, so that the local headers and data of small entries, which
// follow each other, cost one read for many entries.
class ZipArchive::FileSource : public zip::Source {
public:
    explicit FileSource(ZipArchive& archive) : m_archive(archive) {}
    uint64_t Size() const override { return m_archive.m_nFileSize; }
    bool ReadAt(uint64_t offset, void* buffer, size_t length) override
    {
        uint64_t size = m_archive.m_nFileSize;
        if (offset > size || length > size - offset)
            return false;
        std::vector<unsigned char>& window = m_archive.m_readAhead;
        uint64_t start = m_archive.m_nReadStart;
        if (offset >= start && offset + length <= start + m_archive.m_nReadLength) {
            std::memcpy(buffer, &window[static_cast<size_t>(offset - start)], length);
            return true;
        }
        if (length > kReadDirectly)
            return ReadDirect(offset, buffer, length);
        size_t fill = static_cast<size_t>(std::min<uint64_t>(window.size(), size - offset));
        m_archive.m_nReadLength = 0;
        if (!ReadDirect(offset, window.data(), fill))
            return false;
        m_archive.m_nReadStart = offset;
        m_archive.m_nReadLength = fill;
        std::memcpy(buffer, window.data(), length);
        return true;
    }

private:
    static constexpr size_t kReadDirectly = 16 * 1024;  // larger reads bypass the window

    bool ReadDirect(uint64_t offset, void* buffer, size_t length)
    {
        char* p = static_cast<char*>(buffer);
        while (length > 0) {
            OVERLAPPED at = {};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            if (!ReadFile(m_archive.m_hFile, p, static_cast<DWORD>(length), &got, &at) &&
                GetLastError() != ERROR_HANDLE_EOF)
                CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_archive.m_strPath,
                                             "read the archive");
            if (got == 0)
                return false;  // the file shrank under us
            p += got;
            offset += got;
            length -= got;
        }
        return true;
    }

    ZipArchive& m_archive;
};

// The created archive's file as the writer's output; errors raise CFileException.
class ZipArchive::FileOutput : public zip::Output {
public:
    explicit FileOutput(const ZipArchive& archive) : m_archive(archive) {}
    void Write(const void* data, size_t length) override
    {
        if (!winio::WriteAll(m_archive.m_hFile, data, length))
            m_archive.ThrowWriteError(GetLastError());
    }
    void Seek(uint64_t offset) override
    {
        if (!winio::SeekTo(m_archive.m_hFile, offset))
            m_archive.ThrowWriteError(GetLastError());
    }
    bool Cut(uint64_t length) override
    {
        return winio::SeekTo(m_archive.m_hFile, length) && SetEndOfFile(m_archive.m_hFile);
    }

private:
    const ZipArchive& m_archive;
};
