// The forward decision for one datagram, judged by its own bytes alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "artnet/artdmx.h"
#include "case_names.h"

namespace {

std::vector<uint8_t> ArtDmx(uint8_t subUni, uint8_t net, int slots)
{
    std::vector<uint8_t> packet = {
        'A', 'r', 't', '-', 'N', 'e', 't', 0,  // ID
        0x00, 0x50,                            // OpCode OpDmx, low byte first
        0, 14,                                 // ProtVerHi, ProtVerLo
        1,                                     // Sequence
        0,                                     // Physical
        subUni,                                // SubUni: the universe
        net,                                   // Net
        (uint8_t)(slots >> 8), (uint8_t)slots, // LengthHi, Length
    };
    for (int slot = 0; slot < slots; ++slot)
        packet.push_back((uint8_t)slot);
    return packet;
}

sockaddr_in Sender(const char *address, int port)
{
    sockaddr_in sender;
    memset(&sender, 0, sizeof sender);
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = inet_addr(address);
    sender.sin_port = htons((uint16_t)port);
    return sender;
}

// "a.b.c.d:port" as a sockaddr_in.
sockaddr_in Endpoint(const char *text)
{
    std::string address(text);
    size_t colon = address.find(':');
    return Sender(address.substr(0, colon).c_str(), atoi(address.c_str() + colon + 1));
}

// One datagram from a console: the universe it is forwarded for, or -1.
struct DecisionCase {
    const char *name;
    std::vector<uint8_t> bytes;
    int length;  // as received
    int universe;
};

void PrintTo(const DecisionCase &c, std::ostream *out)
{
    *out << '"' << c.name << "\", " << c.length << " bytes received";
}

std::vector<DecisionCase> DecisionCases()
{
    std::vector<uint8_t> poll = ArtDmx(3, 0, 0);
    poll[8] = 0x00;
    poll[9] = 0x20;  // ArtPoll
    std::vector<uint8_t> badId = ArtDmx(3, 0, 512);
    badId[7] = 'X';
    std::vector<uint8_t> swappedOp = ArtDmx(3, 0, 512);
    swappedOp[8] = 0x50;
    swappedOp[9] = 0x00;
    std::vector<uint8_t> anyVersion = ArtDmx(5, 0, 512);
    anyVersion[10] = 0xFF;
    anyVersion[11] = 0xFF;
    return {
        {"full universe", ArtDmx(200, 0, 512), 530, 200},
        {"SubUni 3 with Net 1 is universe 3", ArtDmx(3, 1, 512), 530, 3},
        {"24 slots", ArtDmx(9, 0, 24), 42, 9},
        {"header alone", ArtDmx(4, 0, 0), 18, 4},
        {"any protocol version", anyVersion, 530, 5},
        {"one byte short of a header", ArtDmx(4, 0, 0), 17, -1},
        {"ID and OpCode only", ArtDmx(4, 0, 0), 10, -1},
        {"empty", ArtDmx(4, 0, 0), 0, -1},
        {"ArtPoll", poll, 18, -1},
        {"Art-Net with a non-zero eighth byte", badId, 530, -1},
        {"OpCode bytes swapped", swappedOp, 530, -1},
    };
}

class Decisions : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decisions, UniverseFromTheBytesReceived)
{
    const DecisionCase &c = GetParam();
    const sockaddr_in console = Sender("10.0.0.2", 6454);
    const sockaddr_in own = Sender("2.0.0.1", 6454);
    EXPECT_EQ(c.universe, ArtDmxUniverse(c.bytes.data(), c.length))
        << c.name << ": " << c.length << " bytes";
    EXPECT_EQ(c.universe, UniverseToForward(c.bytes.data(), c.length, &console, &own))
        << c.name << ": " << c.length << " bytes from 10.0.0.2:6454, our endpoint 2.0.0.1:6454";
}

INSTANTIATE_TEST_SUITE_P(ArtDmx, Decisions, ::testing::ValuesIn(DecisionCases()),
                         [](const ::testing::TestParamInfo<DecisionCase> &info) {
                             return TestNameFrom(info.param.name);
                         });

// Only our own sending endpoint is refused, so a route to one of our own
// addresses cannot loop; every other sender is accepted, another program on
// this host at 10.0.0.1:6454 included. Bound to 2.0.0.1:6454 the endpoint
// sends from there alone. Without 2.0.0.1 it is bound to a port of the
// platform's choosing on every address, and with 2.0.0.1:6454 taken it gets
// one at its first send: then our datagrams come from either of our
// addresses at that port.
struct SenderCase {
    const char *own;  // our sending endpoint, as the platform reports it
    const char *sender;
    bool dropped;
};

void PrintTo(const SenderCase &c, std::ostream *out)
{
    *out << "from " << c.sender << ", our endpoint " << c.own;
}

const char *const BOUND = "2.0.0.1:6454";
const char *const NO_SEND_ADDRESS = "0.0.0.0:50000";
const char *const SEND_PORT_TAKEN = "0.0.0.0:50001";
const char *const NOT_YET_BOUND = "0.0.0.0:0";

const SenderCase SENDER_CASES[] = {
    {BOUND, "2.0.0.1:6454", true},
    {BOUND, "10.0.0.1:6454", false},  // another program on this host
    {BOUND, "10.0.0.1:6455", false},
    {BOUND, "2.0.0.1:6455", false},
    {BOUND, "2.0.0.2:6454", false},
    {BOUND, "10.0.0.2:6454", false},
    {BOUND, "10.0.0.1:50000", false},
    {BOUND, "0.0.0.0:0", false},
    {NO_SEND_ADDRESS, "10.0.0.1:50000", true},
    {NO_SEND_ADDRESS, "2.0.0.1:50000", true},
    {NO_SEND_ADDRESS, "10.0.0.1:6454", false},
    {NO_SEND_ADDRESS, "2.0.0.1:6454", false},
    {NO_SEND_ADDRESS, "10.0.0.2:50000", false},
    {NO_SEND_ADDRESS, "2.0.0.10:50000", false},
    {SEND_PORT_TAKEN, "2.0.0.1:50001", true},
    {SEND_PORT_TAKEN, "10.0.0.1:50001", true},
    {SEND_PORT_TAKEN, "2.0.0.1:6454", false},  // the program that holds it
    {SEND_PORT_TAKEN, "10.0.0.1:6454", false},
    {SEND_PORT_TAKEN, "2.0.0.1:50000", false},
    {NOT_YET_BOUND, "2.0.0.1:6454", false},
    {NOT_YET_BOUND, "10.0.0.1:0", false},
    {NOT_YET_BOUND, "0.0.0.0:0", false},
};

class OwnSender : public ::testing::TestWithParam<SenderCase> {};

TEST_P(OwnSender, OnlyOurOwnEndpointIsDropped)
{
    const SenderCase &c = GetParam();
    sockaddr_in own = Endpoint(c.own);
    sockaddr_in sender = Endpoint(c.sender);
    std::vector<uint8_t> packet = ArtDmx(1, 0, 512);
    EXPECT_EQ(c.dropped, IsOwnSender(&sender, &own))
        << "from " << c.sender << ", our endpoint " << c.own;
    EXPECT_EQ(c.dropped ? -1 : 1, UniverseToForward(packet.data(), (int)packet.size(), &sender, &own))
        << "530 bytes of ArtDmx for universe 1 from " << c.sender << ", our endpoint " << c.own;
}

// "From10_0_0_1Port6454Own2_0_0_1Port6454": the sender, then our endpoint.
std::string EndpointName(const char *endpoint)
{
    std::string name;
    for (const char *p = endpoint; *p != '\0'; ++p)
        name += *p == '.' ? std::string("_") : *p == ':' ? std::string("Port") : std::string(1, *p);
    return name;
}

std::string SenderCaseName(const ::testing::TestParamInfo<SenderCase> &info)
{
    return "From" + EndpointName(info.param.sender) + "Own" + EndpointName(info.param.own);
}

INSTANTIATE_TEST_SUITE_P(ArtDmx, OwnSender, ::testing::ValuesIn(SENDER_CASES), SenderCaseName);

}  // namespace
