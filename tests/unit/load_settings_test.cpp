// LoadSettings against real files in the prefix's C:\: the two failures with
// their messages, and a file that another program holds open.
#include <gtest/gtest.h>
#include <windows.h>

#include "messagebox_catcher.h"
#include "route_check.h"
#include "routing/settings_file.h"
#include "settings_on_disk.h"

namespace {

TEST(LoadSettings, Failures)
{
    static const struct {
        const char *name;
        bool present;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"missing file", false, "", "Error opening config file."},
        {"zero-length file", true, "", "Error reading config file."},
        {"file beginning with Ctrl-Z", true, "\x1a" "h\n1\n2.0.0.1\n", "Error reading config file."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveSettingsFile();
        if (c.present)
            WriteSettingsFile(c.bytes);
        ClearRoutes();
        MessageBoxCatcher catcher;
        EXPECT_EQ(-1, LoadSettings());
        ASSERT_EQ(1u, catcher.Boxes().size());
        EXPECT_EQ("Zendrel", catcher.Boxes()[0].caption);
        EXPECT_EQ(c.message, catcher.Boxes()[0].text);
        EXPECT_EQ(NULL, catcher.Boxes()[0].owner);
        ExpectRoutes({});
    }
    RemoveSettingsFile();
}

// Another program has the file open, for reading and writing, sharing both:
// the program still reads it.
TEST(LoadSettings, FileHeldOpenByAnotherProgram)
{
    WriteSettingsFile("h\n3\n2.0.0.3\n");
    HANDLE holder = CreateFileA(SETTINGS_PATH, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder) << "error " << GetLastError();
    ClearRoutes();
    MessageBoxCatcher catcher;
    EXPECT_EQ(0, LoadSettings());
    CloseHandle(holder);
    EXPECT_EQ(0u, catcher.Boxes().size()) << catcher.FirstText();
    ExpectRoutes({{3, "2.0.0.3"}});
    RemoveSettingsFile();
}

}  // namespace
