// The outbox: reports that could not be sent yet, one file each in the tool
// folder's "outbox\", kept until they are sent, and "outbox\refused\" for those
// the server refused as malformed or too large, which are not sent again.
//
// A report is written under a temporary name, flushed and then renamed, so a
// kill or a power cut at any moment leaves either the whole report or none
// (and, at worst, a temporary file that the next start removes). Names begin
// with the time the report was kept, so they sort oldest first.
#pragma once
#include <string>
#include <vector>

#include "OutboxRecord.h"
#include "ServerIni.h"

// Reads a file of at most 2 GB whole; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& bytes);

class COutbox {
public:
    // toolFolder with its trailing backslash; empty gives an outbox that keeps
    // nothing.
    explicit COutbox(const std::string& toolFolder);

    const std::string& Folder() const { return m_strFolder; }

    // Removes the temporary files of writes that a kill cut short.
    void RemoveUnfinished();

    // Keeps record, dropping the oldest waiting reports first as far as the
    // bounds need; returns its path, or empty when it could not be kept (no
    // folder, a failed write, or larger than the size bound by itself).
    std::string Store(const report::OutboxRecord& record, const OutboxSettings& bounds);

    // The waiting reports, oldest first, after those older than the age bound
    // have been removed.
    std::vector<std::string> Waiting(const OutboxSettings& bounds);
    size_t Count() const;

    // Reads a waiting report; false when it cannot be read or is damaged.
    bool Load(const std::string& path, report::OutboxRecord& record) const;
    void Remove(const std::string& path);
    // Moves a report into "refused\", where at most the bound's count is kept.
    void SetAside(const std::string& path, const OutboxSettings& bounds);

private:
    struct Entry {
        std::string path;
        unsigned long long size;
        unsigned long long keptAt;  // FILETIME of the name
    };
    std::vector<Entry> List(const std::string& folder) const;

    std::string m_strFolder;  // tool folder + "outbox\", or empty
};
