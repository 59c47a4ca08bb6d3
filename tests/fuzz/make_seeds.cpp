// Writes the seed corpora of the fuzz targets: DIR/settings holds one file
// per settings case of the unit tests, DIR/artdmx one input (endpoint,
// sender, then datagram) per kind of datagram the forward decision tells
// apart, DIR/artpoll a few runs of polls and sends (routes, clock, steps).
// Usage: velkin_fuzz_seeds DIR
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "settings_cases.h"

namespace {

bool WriteFile(const std::string &path, const std::string &bytes)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == NULL) {
        perror(path.c_str());
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = fclose(file) == 0 && ok;
    if (!ok)
        fprintf(stderr, "%s: write failed\n", path.c_str());
    return ok;
}

// "a line starting at byte 6000" -> "a-line-starting-at-byte-6000"
std::string FileName(int number, const std::string &name)
{
    char prefix[8];
    snprintf(prefix, sizeof prefix, "%02d-", number);
    std::string out = prefix;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain)
            out += c;
        else if (out.back() != '-')
            out += '-';
    }
    while (out.back() == '-')
        out.pop_back();
    return out;
}

// The artdmx input's head: which endpoint is ours (1: bound to 2.0.0.1:6454,
// 0: the platform's port 50000), then the sender.
std::string Sender(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port, bool bound = true)
{
    return std::string{(char)bound, (char)a, (char)b, (char)c, (char)d, (char)(port >> 8),
                       (char)(port & 0xFF)};
}

std::string ArtDmx(uint8_t subUni, uint8_t net, int slots)
{
    std::string packet("Art-Net\0", 8);
    packet += std::string{0x00, 0x50, 0, 14, 1, 0, (char)subUni, (char)net, (char)(slots >> 8),
                          (char)(slots & 0xFF)};
    for (int slot = 0; slot < slots; ++slot)
        packet += (char)slot;
    return packet;
}

struct Seed {
    const char *name;
    std::string bytes;
};

std::vector<Seed> ArtDmxSeeds()
{
    const std::string console = Sender(10, 0, 0, 2, 6454);
    std::string poll = ArtDmx(3, 0, 0);
    poll[9] = 0x20;
    std::string badId = ArtDmx(3, 0, 512);
    badId[7] = 'X';
    std::string swapped = ArtDmx(3, 0, 512);
    swapped[8] = 0x50;
    swapped[9] = 0x00;
    std::string anyVersion = ArtDmx(5, 0, 512);
    anyVersion[10] = anyVersion[11] = (char)0xFF;
    std::string overlong = ArtDmx(6, 0, 512) + std::string(1500 - 530, 'x');
    return {
        {"full-universe", console + ArtDmx(200, 0, 512)},
        {"net-1", console + ArtDmx(3, 1, 512)},
        {"24-slots", console + ArtDmx(9, 0, 24)},
        {"header-alone", console + ArtDmx(4, 0, 0)},
        {"one-short-of-header", console + ArtDmx(4, 0, 0).substr(0, 17)},
        {"any-version", console + anyVersion},
        {"artpoll", console + poll},
        {"artpoll-from-own-receive-address", Sender(10, 0, 0, 1, 50001) + poll},
        {"bad-id", console + badId},
        {"opcode-swapped", console + swapped},
        {"empty-datagram", console},
        {"longest-receive", console + ArtDmx(7, 0, 512) + std::string(42, 'r')},
        {"1500-bytes", console + overlong},
        {"own-sender", Sender(2, 0, 0, 1, 6454) + ArtDmx(1, 0, 512)},
        {"own-address-other-port", Sender(2, 0, 0, 1, 6455) + ArtDmx(1, 0, 512)},
        {"looped-from-own-receive-address", Sender(10, 0, 0, 1, 50000, false) + ArtDmx(1, 0, 512)},
        {"looped-from-own-send-address", Sender(2, 0, 0, 1, 50000, false) + ArtDmx(1, 0, 512)},
        {"unbound-then-6454", Sender(2, 0, 0, 1, 6454, false) + ArtDmx(1, 0, 512)},
        {"other-address-own-port", Sender(2, 0, 0, 2, 6454) + ArtDmx(1, 0, 512)},
        {"receive-address", Sender(10, 0, 0, 1, 6454) + ArtDmx(2, 0, 512)},
        {"zero-sender", Sender(0, 0, 0, 0, 0) + ArtDmx(255, 0, 512)},
    };
}

// Steps of the artpoll input: a poll from one of the few pollers, a poll
// from anywhere, the clock moved on, the replies due sent.
std::string Poll(uint8_t poller, uint8_t delayQuarterMs)
{
    return std::string{0x00, (char)poller, (char)delayQuarterMs};
}

std::string PollFromAnywhere(uint16_t address)
{
    return std::string{(char)0x80, (char)(address & 0xFF), (char)(address >> 8)};
}

std::string Later(uint16_t ms)
{
    return std::string{0x01, (char)(ms & 0xFF), (char)(ms >> 8)};
}

const std::string SEND = std::string{0x02, 0, 0};

std::vector<Seed> ArtPollSeeds()
{
    // Routes 3: all 256 universes; a clock just short of wrapping.
    const std::string allRouted = std::string{3, (char)0x00, (char)0xFF, (char)0xFF, (char)0xFF};
    std::string console = allRouted;
    for (int round = 0; round < 8; ++round) {
        console += Poll(0, 250) + SEND;
        for (int ms = 0; ms < 2500; ms += 500)
            console += Later(500) + SEND;
    }
    std::string crowd = allRouted;
    for (int round = 0; round < 6; ++round) {
        for (uint8_t poller = 0; poller < 60; ++poller)
            crowd += Poll(poller, (uint8_t)(poller * 4));
        crowd += Later(100) + SEND + SEND;
    }
    std::string fresh = std::string{1, 0, 0, 0, 0};
    for (uint16_t address = 0; address < 130; ++address)
        fresh += PollFromAnywhere((uint16_t)(address * 211)) + Poll(0, 0) + SEND;
    return {{"console-every-2.5-s", console}, {"sixty-pollers", crowd},
            {"new-addresses-beside-a-console", fresh}};
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR (DIR/settings, DIR/artdmx, DIR/artpoll must exist)\n",
                argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int number = 0;
    for (const SettingsCase &c : SettingsCases()) {
        if (!WriteFile(dir + "/settings/" + FileName(++number, c.name), c.bytes))
            return 1;
    }
    number = 0;
    for (const Seed &seed : ArtDmxSeeds()) {
        if (!WriteFile(dir + "/artdmx/" + FileName(++number, seed.name), seed.bytes))
            return 1;
    }
    number = 0;
    for (const Seed &seed : ArtPollSeeds()) {
        if (!WriteFile(dir + "/artpoll/" + FileName(++number, seed.name), seed.bytes))
            return 1;
    }
    return 0;
}
