// What Windows shows of the programs: their titles and version information.
#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace kvtest;

TEST(ResourcesTest, KvBackupHasItsTitleAndFileVersion)
{
    std::string program = ProgramFromEnvironment("KV_BACKUP_EXE");
    EXPECT_EQ("kvBackup", ResourceString(program, 57344));
    EXPECT_EQ("1.0", FileVersionString(program));
}

