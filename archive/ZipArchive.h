// The archive component: writes a new ZIP archive file by file, or reads an
// existing one entry by entry. Errors raise CZipException (damaged or foreign
// data) or CFileException (the file system), allocated with new.
#pragma once
#include <windows.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ZipDirectory.h"
#include "ZipFormat.h"
#include "ZipWriter.h"

namespace zip {
class ChunkedDeflater;
}

class ZipArchive {
public:
    enum OpenMode {
        Create,    // a new, empty archive; replaces a file of that name
        Existing,  // an archive to read; opened read-only, other readers allowed
    };

    ZipArchive();
    ~ZipArchive();  // closes the file without writing anything more

    // Throws CFileException when the file cannot be created or opened, and
    // CZipException when an existing file is not a sound ZIP archive.
    void Open(const char* path, OpenMode mode);
    void Open(const wchar_t* path, OpenMode mode);

    // Appends a file as the next entry, deflated at the given zlib level. Stored
    // name: with fullPath the path less drive and leading backslashes, otherwise
    // the file name; '/' separators. A name the OEM code page holds exactly is
    // stored in it; one the ANSI code page holds but the OEM one does not, in
    // the OEM code page with a Unicode Path extra field that holds it in UTF-8;
    // any other in UTF-8 (flag bit 11). The path may be of any length and hold
    // any name the file system does. Returns false, leaving the
    // archive as it was, when the archive was not created by this object, the
    // name is empty or too long, the file's status is unreadable, or it cannot
    // be opened with writers kept out. Files of 4 GiB or more, entries past
    // 4 GiB and more than 65,534 entries get ZIP64 records, and only they. An
    // exception (read or write error) also leaves the archive as it was before
    // the call.
    bool AddFile(const char* path, bool fullPath, int level = -1);
    bool AddFile(const wchar_t* path, bool fullPath, int level = -1);

    // Writes entry index (0-based, central-directory order) below destination.
    // Returns false past the last entry (creating nothing) and when the time or
    // attributes cannot be set on the restored file. Throws CZipException for
    // damaged data or an unsafe name, CFileException when the target cannot be
    // written. A failed entry, or a process ended in the middle of one, leaves
    // no partial file under the target's name and keeps the file that was
    // there (a process ended in the moment between making a new file and
    // writing or marking it leaves that file empty). The restored file gets
    // the stored time and exactly the stored attributes that SetFileAttributes
    // takes; a file there that holds the entry's data already, at the stored
    // time, is kept and given the stored attributes.
    // Targets may be of any length; each gets the entry's exact name.
    bool ExtractEntry(unsigned index, const char* destination);
    bool ExtractEntry(unsigned index, const wchar_t* destination);

    // Writes the central directory and the end record of a created archive, then
    // closes the file. Throws CFileException when that fails.
    void Close();

    unsigned GetCount() const;

private:
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    class FileSource;
    friend class FileSource;
    class FileOutput;
    friend class FileOutput;

    // Opening and closing (ZipArchive.cpp); the entry loop of writing
    // (ZipArchiveAdd.cpp).
    [[noreturn]] void ThrowWriteError(DWORD error) const;
    void WriteDirectory();
    void WriteEndRecords(uint64_t entries, uint64_t directoryOffset, uint64_t directorySize);

    // An entry's data deflated as one stream, or in chunks on every processor
    // when it is large (ZipArchiveDeflate.cpp); the most bytes a file of a size
    // may take deflated the way it will be, for the choice of ZIP64 sizes.
    void ChooseDeflateThreads();
    bool DeflatesInChunks(uint64_t size) const;
    uint64_t DeflatedSizeBound(uint64_t size) const;
    zip::DeflateResult DeflateEntry(zip::Reader& reader, zip::Sink& sink, int level, uint64_t size);
    // Files up to a few chunks on a machine with more than one processor: read
    // whole, queued on the pool and written by a later call or Close, in the
    // order added (ZipArchiveAdd.cpp).
    bool QueuesFile(uint64_t size) const;
    bool DeflatesHere(uint64_t size) const;
    size_t ReadQueuedFile(zip::Reader& reader, uint64_t size);
    void WriteOldestQueuedEntry();
    void WriteQueuedEntries();

    // Reading entries back (ZipArchiveExtract.cpp) and the restored file's
    // output (ZipArchiveRestore.cpp).
    std::wstring TargetPath(const zip::DirectoryEntry& entry, const std::wstring& base, std::wstring& relative) const;
    void MakeFolders(const std::wstring& base, const std::wstring& relative, bool lastIsFolder);
    HANDLE CreateTempFile(const std::wstring& target, DWORD attributes, std::wstring& path);
    bool ExtractFile(const zip::DirectoryEntry& entry, uint64_t dataOffset, const std::wstring& target);
    void Unpack(const zip::DirectoryEntry& entry, uint64_t dataOffset, zip::Sink& sink);
    HANDLE CreateNewTarget(const zip::DirectoryEntry& entry, const std::wstring& target,
                           WIN32_FILE_ATTRIBUTE_DATA& status);
    void OpenPath(const std::wstring& path, OpenMode mode);
    bool UtcFromDosTime(zip::DosDateTime dos, FILETIME& utc);

    void Reset();

    HANDLE m_hFile;
    std::string m_strPath;         // the archive's path as messages name it
    OpenMode m_mode;

    // A created archive: the entries written so far and the buffered writer.
    std::vector<zip::EntryHeader> m_entries;
    // Entries whose data the pool is deflating or has deflated, not yet
    // written; they follow m_entries.
    struct QueuedEntry {
        zip::EntryHeader entry;
        std::string source;  // the file as messages name it
    };
    std::deque<QueuedEntry> m_queued;
    std::unique_ptr<FileOutput> m_output;
    std::unique_ptr<zip::BufferedWriter> m_writer;

    // An existing archive, and the window of it read last.
    uint64_t m_nFileSize;
    zip::Directory m_directory;
    std::vector<unsigned char> m_readAhead;
    uint64_t m_nReadStart;
    size_t m_nReadLength;

    // One zlib stream each for all entries, reset per entry.
    zip::Deflater m_deflater;
    // Large entries: the threads and chunk size chosen when the archive was
    // created, and the pool, started with the first such entry.
    unsigned m_nDeflateThreads;
    size_t m_nChunkSize;  // files larger than one chunk go to the pool
    std::unique_ptr<zip::ChunkedDeflater> m_chunked;
    zip::Inflater m_inflater;
    std::wstring m_strDestination;  // the destination of the last extraction, and its long form
    std::wstring m_strLongDestination;
    std::wstring m_strLastFolder;   // the folder the last extracted entry went to, made and checked
    unsigned m_nTempCounter;
    bool m_bTargetsExist;         // the last file extracted replaced one
    zip::DosDateTime m_lastDosTime;  // the stored time converted last, and what it gave
    FILETIME m_lastUtcTime;
    bool m_bLastTimeKnown;

    // The two copy buffers of adding and extracting, and a small entry's data
    // (or, while a larger one is compared with a file, the file's data; or a
    // file read to be queued).
    std::vector<unsigned char> m_inBuffer;
    std::vector<unsigned char> m_outBuffer;
    std::vector<unsigned char> m_fileData;
};
