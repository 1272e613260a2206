// The outbox's record of a waiting report: what is written reads back the same,
// and anything else is refused whole.
#include <gtest/gtest.h>

#include <string>

#include "OutboxRecord.h"

using report::DecodeOutboxRecord;
using report::EncodeOutboxRecord;
using report::OutboxRecord;

namespace {

OutboxRecord Sample()
{
    OutboxRecord record;
    record.user = "Ann \"Annie\"";
    record.version = "5.4.3.210";
    record.userText = "Crash on start  Saw|error";
    record.fileName = "C:\\tools\\feed.zip";
    const char archive[] = "PK\3\4\0\r\n\xff binary";
    record.archive.assign(archive, sizeof(archive) - 1);
    return record;
}

bool Same(const OutboxRecord& a, const OutboxRecord& b)
{
    return a.user == b.user && a.version == b.version && a.userText == b.userText && a.fileName == b.fileName &&
           a.archive == b.archive;
}

TEST(OutboxRecord, WhatIsWrittenReadsBackTheSame)
{
    OutboxRecord read;
    ASSERT_TRUE(DecodeOutboxRecord(EncodeOutboxRecord(Sample()), read));
    EXPECT_TRUE(Same(Sample(), read));
    OutboxRecord empty;
    ASSERT_TRUE(DecodeOutboxRecord(EncodeOutboxRecord(OutboxRecord()), read));
    EXPECT_TRUE(Same(empty, read));
}

TEST(OutboxRecord, TheLayoutIsFixed)
{
    OutboxRecord record;
    record.user = "A";
    record.version = "1";
    record.fileName = "f";
    record.archive = "PK";
    EXPECT_EQ("KVOUTBOX 1\r\n1\r\nA\r\n1\r\n1\r\n0\r\n\r\n1\r\nf\r\n2\r\nPK\r\n", EncodeOutboxRecord(record));
}

TEST(OutboxRecord, EveryCutShortRecordIsRefused)
{
    std::string whole = EncodeOutboxRecord(Sample());
    OutboxRecord read;
    for (size_t size = 0; size < whole.size(); ++size)
        EXPECT_FALSE(DecodeOutboxRecord(whole.substr(0, size), read)) << size;
}

TEST(OutboxRecord, DamagedRecordsAreRefused)
{
    std::string whole = EncodeOutboxRecord(Sample());
    const std::string damaged[] = {
        "KVOUTBOX 2" + whole.substr(10),                  // another layout
        whole + "x",                                       // something after the last field
        "KVOUTBOX 1\r\n99999999999\r\n",                   // a length of more than ten digits
        "KVOUTBOX 1\r\n4294967296\r\nA\r\n",               // a length past the end
        "KVOUTBOX 1\r\n-1\r\n",                            // not plain digits
        "KVOUTBOX 1\r\n1\r\nAB\r\n",                       // a field longer than its length
        "KVOUTBOX 1\r\n1\nA\r\n",                          // a bare line feed
    };
    OutboxRecord read;
    for (const std::string& bytes : damaged)
        EXPECT_FALSE(DecodeOutboxRecord(bytes, read)) << bytes;
}

}  // namespace
