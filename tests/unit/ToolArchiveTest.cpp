// Archives made by other tools (Python's zipfile, Info-ZIP zip, 7-Zip) from one
// folder tree read back to that tree. make_tool_archives.py writes them into the
// build tree before the tests are built.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ZipDirectory.h"
#include "ZipTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace ziptest;

// KV_TOOL_ARCHIVES is the folder holding "archives" (the tool-made zips) and "input" (the tree
// they were made from).
const fs::path kRoot = KV_TOOL_ARCHIVES;

// Every file and folder of the tree was modified at this time (UTC, which the
// tools ran in).
const zip::CivilTime kModified = {2021, 6, 15, 10, 20, 30};

Bytes ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as binary. A file that cannot be opened gives no bytes.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* const kToolArchives[] = {
    "python-stored.zip",  "python-deflated.zip", "python-streamed.zip", "infozip-deflated.zip",
    "infozip-stored.zip", "infozip-streamed.zip", "7z-deflated.zip",   "7z-stored.zip",
    "python-zip64.zip",   "infozip-zip64.zip",    "infozip-zip64-streamed.zip",
};

class ToolArchive : public testing::TestWithParam<const char*> {};

TEST_P(ToolArchive, ReadsBackTheTree)
{
    const fs::path archivePath = kRoot / "archives" / GetParam();
    ASSERT_TRUE(fs::is_regular_file(archivePath)) << archivePath;
    const Bytes archive = ReadFile(archivePath);

    std::map<std::string, Bytes> files;
    std::set<std::string> folders;
    const fs::path input = kRoot / "input";
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(input)) {
        // generic_string uses '/' separators, as names stored in an archive do. Folders get a
        // trailing '/' so they match the archives' folder entries.
        std::string name = fs::relative(e.path(), input).generic_string();
        if (e.is_directory())
            folders.insert(name + "/");
        else
            files[name] = ReadFile(e.path());
    }
    // Checks that the input tree is the one the archives were made from before any entry is
    // compared.
    ASSERT_EQ(files.size(), 5u);
    ASSERT_EQ(folders.size(), 3u);

    MemorySource source(archive);
    zip::Directory directory;
    ASSERT_EQ(zip::ReadDirectory(source, directory), zip::Error::None);
    std::set<std::string> seen;
    for (const zip::DirectoryEntry& e : directory.entries) {
        SCOPED_TRACE("entry " + e.name);
        // insert returns false for a name already seen, which catches an entry listed twice.
        EXPECT_TRUE(seen.insert(e.name).second) << "twice in the archive";
        EXPECT_TRUE(zip::IsSafeRelativePath(zip::RelativePathFromStoredName(e.name)));
        // The DOS date and time stored in each entry must convert to the tree's modification time,
        // for folders as well as files.
        EXPECT_EQ(zip::FromDosDateTime(e.modified.date, e.modified.time), kModified);
        Bytes data;
        ASSERT_EQ(ExtractEntry(source, e, data), zip::Error::None);
        if (zip::IsFolderName(e.name)) {
            EXPECT_EQ(folders.count(e.name), 1u) << "not a folder of the tree";
            EXPECT_TRUE(data.empty());
        } else {
            auto file = files.find(e.name);
            ASSERT_NE(file, files.end()) << "not a file of the tree";
            EXPECT_EQ(e.uncompressedSize, file->second.size());
            EXPECT_TRUE(data == file->second) << "read back " << data.size() << " bytes";
        }
    }
    // The checks run both ways: every entry must belong to the tree, and every file and folder of
    // the tree must appear in the archive.
    for (const auto& file : files)
        EXPECT_EQ(seen.count(file.first), 1u) << file.first << " is missing";
    for (const std::string& folder : folders)
        EXPECT_EQ(seen.count(folder), 1u) << folder << " is missing";
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolArchive, testing::ValuesIn(kToolArchives),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Test names must be identifiers, so the extension is cut and hyphens
                             // become underscores: "7z-deflated.zip" becomes "7z_deflated".
                             std::string name = info.param;
                             name = name.substr(0, name.rfind('.'));
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

}  // namespace
