// One report waiting in the outbox, as it is kept on disk: the fields of its
// request and the archive's bytes. Portable, so it is unit-tested and fuzzed
// natively too.
//
// Layout: the line "KVOUTBOX 1\r\n", then five fields in this order, each as
// its length in decimal digits, "\r\n", its bytes and "\r\n": the user's name,
// the product's version, the user text, the file name the archive is posted
// under, the archive. Nothing may follow.
#pragma once
#include <string>

namespace report {

struct OutboxRecord {
    std::string user;
    std::string version;
    std::string userText;
    std::string fileName;
    std::string archive;
};

std::string EncodeOutboxRecord(const OutboxRecord& record);

// Reads a whole record; false (record unspecified) for anything else: another
// first line, a length that is not plain digits or runs past the end, a
// missing "\r\n", bytes after the last field.
bool DecodeOutboxRecord(const std::string& bytes, OutboxRecord& record);

}  // namespace report
