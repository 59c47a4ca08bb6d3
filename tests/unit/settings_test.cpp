// The settings rules, one table of file bytes and the routes they give. The
// native build parses the bytes straight from a buffer of exactly the file's
// size, so AddressSanitizer sees any read past the text; the Windows build
// writes them to C:\Zendrel.cfg and reads them with LoadSettings.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "case_names.h"
#include "route_check.h"
#include "routing/route_table.h"
#include "routing/settings_text.h"

#ifdef _WIN32
#include "messagebox_catcher.h"
#include "routing/settings_file.h"
#include "settings_on_disk.h"
#endif

// A failing case is shown by its name rather than as a dump of its bytes.
inline void PrintTo(const SettingsCase &c, std::ostream *out)
{
    *out << '"' << c.name << '"';
}

namespace {

void LoadCase(const std::string &bytes)
{
    ClearRoutes();
#ifdef _WIN32
    WriteSettingsFile(bytes);
    MessageBoxCatcher catcher;
    ASSERT_EQ(0, LoadSettings());
    EXPECT_EQ(0u, catcher.Boxes().size()) << "first: " << catcher.FirstText();
#else
    // One read of at most the limit, into a buffer that holds just that.
    size_t count = std::min(bytes.size(), (size_t)SETTINGS_READ_LIMIT);
    std::vector<char> read(bytes.begin(), bytes.begin() + count);
    bool lineFeedFollows = bytes.size() > count && bytes[count] == '\n';
    size_t length = DeliverSettingsText(read.data(), read.size(), lineFeedFollows);
    ASSERT_NE(0u, length);
    read.resize(length);
    read.shrink_to_fit();
    ParseSettings(read.data(), read.size());
#endif
}

// Each case of the table is a test of its own, named after it:
// Settings/TableOfCases.Routes/UniverseAbcRoutes0 is "universe abc routes 0",
// and --gtest_filter=*UniverseAbc* (or GTEST_FILTER) runs it alone.
class TableOfCases : public ::testing::TestWithParam<SettingsCase> {};

std::string CaseTestName(const ::testing::TestParamInfo<SettingsCase> &info)
{
    return TestNameFrom(info.param.name);
}

TEST_P(TableOfCases, Routes)
{
    const SettingsCase &c = GetParam();
    SCOPED_TRACE(c.name);
    LoadCase(c.bytes);
    ExpectRoutes(c.routes);
}

INSTANTIATE_TEST_SUITE_P(Settings, TableOfCases, ::testing::ValuesIn(SettingsCases()), CaseTestName);

TEST(Settings, LineEndingsDoNotMatter)
{
    const std::string lf = "h\n0\n2.0.0.10\n\n3\n2.0.0.13\n255\n2.0.0.255\n";
    std::string crlf;
    for (char c : lf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    LoadCase(lf);
    sockaddr_in fromLf[UNIVERSE_COUNT];
    memcpy(fromLf, RouteTable, sizeof fromLf);
    LoadCase(crlf);
    EXPECT_EQ(0, memcmp(fromLf, RouteTable, sizeof fromLf));
    EXPECT_NE(0, RouteTable[255].sin_port);
}

// The universe rule is a 32-bit strtoul's, whatever the width of the host's
// unsigned long.
TEST(Settings, UniverseConversion)
{
    static const struct {
        const char *token;
        uint32_t value;
        bool runtimeAgrees = true;
    } cases[] = {
        {"0", 0}, {"258", 258}, {"abc", 0}, {"", 0}, {"-", 0}, {"+", 0},
        {"-1", 4294967295u}, {"-0", 0}, {"-256", 4294967040u},
        {"4294967295", 4294967295u}, {"4294967296", 4294967295u},
        // Wine's msvcrt gives 1 here; glibc and Windows' own give ULONG_MAX.
        {"-4294967296", 4294967295u, false}, {"18446744073709551617", 4294967295u},
        {"  \t\v\f\r42", 42}, {"+17abc", 17}, {"12 34", 12}, {"--1", 0},
        {"0x10", 0}, {"007", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(c.value, ConvertUniverseToken(c.token, strlen(c.token)));
#ifdef _WIN32
        // On Windows unsigned long is 32 bits: the C runtime's strtoul must agree.
        if (c.runtimeAgrees)
            EXPECT_EQ(c.value, (uint32_t)strtoul(c.token, NULL, 10));
#endif
    }
}

TEST(Settings, UniverseConversionStopsAtTokenLength)
{
    EXPECT_EQ(12u, ConvertUniverseToken("123", 2));
    EXPECT_EQ(0u, ConvertUniverseToken("   7", 3));
}

TEST(Settings, DeliveredText)
{
    static const struct {
        const char *name;
        std::string raw;
        bool lineFeedFollows;  // the file's next byte, after the ones read, is LF
        std::string text;
    } cases[] = {
        {"CR LF becomes LF", "a\r\nb\r\n", false, "a\nb\n"},
        {"a lone CR stays", "a\rb\r", false, "a\rb\r"},
        {"CR CR LF keeps the first CR", "a\r\r\nb", false, "a\r\nb"},
        {"CR ending the read, LF next in the file", "a\rb\r", true, "a\rb\n"},
        {"CR LF ending the read, LF next in the file", "a\r\n", true, "a\n"},
        {"LF next in the file after another byte", "ab", true, "ab"},
        {"Ctrl-Z ends the text", "ab\x1a" "cd", false, "ab"},
        {"Ctrl-Z before a CR that ends the read", "ab\x1a\r", true, "ab"},
        {"Ctrl-Z first gives nothing", "\x1a" "abc", false, ""},
        {"NUL bytes are text", std::string("a\0b", 3), false, std::string("a\0b", 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.raw;
        size_t length = DeliverSettingsText(&bytes[0], bytes.size(), c.lineFeedFollows);
        EXPECT_EQ(c.text, bytes.substr(0, length));
    }
}

// No token of a file is longer than the read limit, but the parser takes
// any text: a longer address token is no address, and is never copied past
// the conversion's buffer.
TEST(Settings, OverlongAddressToken)
{
    for (size_t size : {(size_t)SETTINGS_READ_LIMIT, (size_t)SETTINGS_READ_LIMIT + 1, (size_t)7000}) {
        SCOPED_TRACE(size);
        std::string address = "2.0.0.7" + std::string(size - 7, 'x');
        std::vector<char> text;
        for (char c : "h\n7\n" + address)
            text.push_back(c);
        text.shrink_to_fit();
        ClearRoutes();
        ParseSettings(text.data(), text.size());
        ExpectRoutes({{7, "255.255.255.255"}});
    }
}

}  // namespace
