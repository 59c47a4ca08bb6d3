// Fuzzes the settings parser with arbitrary file contents. Each input is the
// file: at most SETTINGS_READ_LIMIT bytes of it are taken, as LoadSettings'
// one read takes them (with a look at the byte after a read that ends in CR),
// and go through DeliverSettingsText and ParseSettings.
// Every buffer is exactly as long as its contents, so AddressSanitizer sees
// any read past them. Afterwards the route table must be well formed and equal
// to what the settings rules, restated here on their own, give for the file,
// and the window's listing lines must name exactly those routes.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "routing/route_table.h"
#include "routing/settings_text.h"

namespace {

std::string Printable(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        char piece[8];
        if (c >= 0x20 && c < 0x7F && c != '\\')
            snprintf(piece, sizeof piece, "%c", c);
        else
            snprintf(piece, sizeof piece, "\\x%02x", c);
        out += piece;
    }
    return out;
}

std::string Describe(const sockaddr_in &entry)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&entry);
    std::string out;
    for (size_t at = 0; at < sizeof entry; ++at) {
        char piece[4];
        snprintf(piece, sizeof piece, "%02x", bytes[at]);
        out += piece;
    }
    return out;
}

[[noreturn]] void Fail(const char *what, int universe, const sockaddr_in *wanted)
{
    fprintf(stderr, "settings fuzz: %s (universe %d)\n", what, universe);
    if (universe >= 0) {
        fprintf(stderr, "  table holds: %s\n", Describe(RouteTable[universe]).c_str());
        if (wanted != NULL)
            fprintf(stderr, "  rules give:  %s\n", Describe(*wanted).c_str());
    }
    abort();
}

// The text that the text-mode read delivers from the first `count` bytes of
// the file: everything before the first Ctrl-Z, with each CR LF pair that
// starts within them turned into LF (the LF may be the first byte past them).
std::string DeliveredText(const std::string &file, size_t count)
{
    std::string out;
    for (size_t at = 0; at < count && file[at] != '\x1a'; ++at) {
        if (file.compare(at, 2, "\r\n") == 0) {
            out += '\n';
            ++at;
            continue;
        }
        out += file[at];
    }
    return out;
}

// The universe a token names, as a 32-bit strtoul in base 10 reads it.
uint32_t UniverseOf(const std::string &token)
{
    size_t at = token.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos)
        return 0;
    bool negative = token[at] == '-';
    if (token[at] == '-' || token[at] == '+')
        ++at;
    size_t end = token.find_first_not_of("0123456789", at);
    std::string digits = token.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (digits.empty())
        return 0;
    errno = 0;
    unsigned long long magnitude = strtoull(digits.c_str(), NULL, 10);
    if (errno == ERANGE || magnitude > UINT32_MAX)
        return UINT32_MAX;
    uint32_t value = (uint32_t)magnitude;
    return negative ? (uint32_t)(0u - value) : value;
}

// The routes the rules give for a delivered text: lines split at LF with
// blank lines dropped, the first line a header, then universe and address
// lines in turn until a line starting "#end" or a line left without a partner.
void ExpectedTable(const std::string &text, sockaddr_in table[UNIVERSE_COUNT])
{
    memset(table, 0, sizeof(sockaddr_in) * UNIVERSE_COUNT);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (size_t at = 1; at + 1 < lines.size(); at += 2) {
        const std::string &universe = lines[at];
        const std::string &address = lines[at + 1];
        if (universe.rfind("#end", 0) == 0 || address.rfind("#end", 0) == 0)
            return;
        sockaddr_in &route = table[UniverseOf(universe) % UNIVERSE_COUNT];
        memset(&route, 0, sizeof route);
        route.sin_family = AF_INET;
        route.sin_port = htons(6454);
        route.sin_addr.s_addr = inet_addr(address.c_str());
    }
}

// Each entry is all zero (not routed) or an AF_INET address on port 6454
// with nothing else set.
void CheckTableShape()
{
    static const sockaddr_in zero = {};
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        const sockaddr_in &entry = RouteTable[universe];
        if (memcmp(&entry, &zero, sizeof entry) == 0)
            continue;
        sockaddr_in wellFormed = {};
        wellFormed.sin_family = AF_INET;
        wellFormed.sin_port = htons(6454);
        wellFormed.sin_addr = entry.sin_addr;
        if (memcmp(&entry, &wellFormed, sizeof entry) != 0)
            Fail("entry is neither all zero nor AF_INET, port 6454, zero padding", universe,
                 &wellFormed);
    }
}

// The window lists exactly the routed universes, each on a whole line
// "Universe U send to A.B.C.D", never cut short by the line buffer.
void CheckListing()
{
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        const sockaddr_in &entry = RouteTable[universe];
        bool routed = entry.sin_family != 0;
        if (IsListed((uint8_t)universe) != routed)
            Fail(routed ? "routed universe not listed" : "unrouted universe listed", universe, NULL);
        if (!routed)
            continue;
        const unsigned char *octets = reinterpret_cast<const unsigned char *>(&entry.sin_addr);
        std::string wanted = "Universe " + std::to_string(universe) + " send to " +
                             std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
                             std::to_string(octets[2]) + "." + std::to_string(octets[3]);
        std::unique_ptr<char[]> line(new char[ROUTE_LINE_SIZE]);
        int length = FormatRouteLine((uint8_t)universe, line.get(), ROUTE_LINE_SIZE);
        bool terminated = memchr(line.get(), 0, ROUTE_LINE_SIZE) != NULL;
        if (length < 0 || (size_t)length != wanted.size() || !terminated || wanted != line.get()) {
            fprintf(stderr,
                    "settings fuzz: listing line of universe %d is \"%.*s\" (length %d), want \"%s\"\n",
                    universe, ROUTE_LINE_SIZE, line.get(), length, wanted.c_str());
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ClearRoutes();
    size_t count = size < (size_t)SETTINGS_READ_LIMIT ? size : (size_t)SETTINGS_READ_LIMIT;
    if (count == 0)
        return 0;  // LoadSettings reports an empty file without parsing.

    std::unique_ptr<char[]> read(new char[count]);
    memcpy(read.get(), data, count);
    bool lineFeedFollows = size > count && data[count] == '\n';
    size_t length = DeliverSettingsText(read.get(), count, lineFeedFollows);

    std::string expectedText = DeliveredText(std::string((const char *)data, size), count);
    if (length != expectedText.size() || memcmp(read.get(), expectedText.data(), length) != 0) {
        fprintf(stderr, "settings fuzz: delivered text differs\n  got:  %s\n  want: %s\n",
                Printable(std::string(read.get(), length < count ? length : count)).c_str(),
                Printable(expectedText).c_str());
        abort();
    }
    if (length == 0)
        return 0;  // LoadSettings reports an unreadable file without parsing.

    std::unique_ptr<char[]> text(new char[length]);
    memcpy(text.get(), read.get(), length);
    ParseSettings(text.get(), length);

    CheckTableShape();
    sockaddr_in expected[UNIVERSE_COUNT];
    ExpectedTable(expectedText, expected);
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        if (memcmp(&expected[universe], &RouteTable[universe], sizeof(sockaddr_in)) != 0)
            Fail("route differs from the settings rules", universe, &expected[universe]);
    }
    CheckListing();
    return 0;
}
