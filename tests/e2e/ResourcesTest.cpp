// What Windows shows of the programs: their titles and version information.
#include <gtest/gtest.h>

#include <vector>

#include "TestSupport.h"

using namespace kvtest;

namespace {

std::string FileVersionString(const std::string& program)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(program.c_str(), &handle);
    if (!size)
        return "";
    std::vector<char> data(size);
    if (!GetFileVersionInfoA(program.c_str(), 0, size, data.data()))
        return "";
    struct Translation {
        WORD language, codePage;
    }* translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof(Translation))
        return "";
    char key[64];
    wsprintfA(key, "\\StringFileInfo\\%04x%04x\\FileVersion", translation->language, translation->codePage);
    char* value = nullptr;
    if (!VerQueryValueA(data.data(), key, reinterpret_cast<void**>(&value), &length))
        return "";
    return value;
}

std::string ResourceString(const std::string& program, UINT id)
{
    HMODULE module = LoadLibraryExA(program.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (!module)
        return "";
    char text[256] = "";
    LoadStringA(module, id, text, sizeof(text));
    FreeLibrary(module);
    return text;
}

}  // namespace

TEST(ResourcesTest, KvBackupHasItsTitleAndFileVersion)
{
    std::string program = ProgramFromEnvironment("KV_BACKUP_EXE");
    EXPECT_EQ("kvBackup", ResourceString(program, 57344));
    EXPECT_EQ("1.0", FileVersionString(program));
}
