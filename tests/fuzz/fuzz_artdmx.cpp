// Fuzzes the forward decision for one received datagram. An input is one
// byte that picks our sending endpoint (odd: bound to 2.0.0.1:6454; even:
// 0.0.0.0:50000, as without 2.0.0.1, when our datagrams come from 10.0.0.1 or
// 2.0.0.1 at port 50000), the sender (4 bytes of IPv4 address, then 2 bytes of
// port, both in network byte order, as they sit in a sockaddr_in), then the
// datagram, 0 to 1500 bytes, which is copied into a buffer of exactly its
// length so that AddressSanitizer sees any read past it. The decision must
// match the rule, restated here on the raw bytes: forwarded for universe
// datagram[14] when the datagram is at least 18 bytes long, starts with
// "Art-Net" and a zero byte, carries the OpCode bytes 0x00 0x50, and the
// sender is not our own sending endpoint. A datagram is an ArtPoll to answer
// when it is at least 14 bytes long, starts with the same ID, carries the
// OpCode bytes 0x00 0x20 and a ProtVer (high byte first) of 14 or more, and
// the sender is in 10.0.0.0/8, neither 10.0.0.0, 10.255.255.255 nor our own
// 10.0.0.1, and not our own sending endpoint; a datagram is never both.
// Every third universe is routed; the route looked up must be that one.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "artnet/artdmx.h"
#include "artnet/artpoll.h"
#include "routing/route_table.h"

namespace {

const size_t SENDER_BYTES = 7;  // endpoint choice, address, port
const size_t MAX_DATAGRAM = 1500;

bool IsRouted(int universe)
{
    return universe % 3 == 0;
}

uint32_t RoutedAddress(int universe)
{
    return htonl(0x02000000u | (uint32_t)universe);  // 2.0.0.<universe>
}

[[noreturn]] void Fail(const char *what, long got, long wanted, const uint8_t *data, size_t size)
{
    fprintf(stderr, "artdmx fuzz: %s: got %ld, the rule gives %ld\n  input:", what, got, wanted);
    for (size_t at = 0; at < size && at < 32; ++at)
        fprintf(stderr, " %02x", data[at]);
    fprintf(stderr, "%s (%zu bytes)\n", size > 32 ? " ..." : "", size);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ClearRoutes();
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        if (IsRouted(universe))
            SetRoute((uint8_t)universe, RoutedAddress(universe));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < SENDER_BYTES)
        return 0;
    bool bound = (data[0] & 1) != 0;
    sockaddr_in endpoint;
    memset(&endpoint, 0, sizeof endpoint);
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr.s_addr = bound ? htonl(0x02000001) : 0;
    endpoint.sin_port = htons(bound ? 6454 : 50000);
    const uint8_t *senderBytes = data + 1;
    size_t length = size - SENDER_BYTES;
    if (length > MAX_DATAGRAM)
        length = MAX_DATAGRAM;

    sockaddr_in sender;
    memset(&sender, 0, sizeof sender);
    sender.sin_family = AF_INET;
    memcpy(&sender.sin_addr.s_addr, senderBytes, 4);
    memcpy(&sender.sin_port, senderBytes + 4, 2);

    std::unique_ptr<uint8_t[]> datagram(new uint8_t[length]);
    memcpy(datagram.get(), data + SENDER_BYTES, length);
    const uint8_t *bytes = data + SENDER_BYTES;

    // The rule, on the bytes as received.
    static const uint8_t id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    static const uint8_t boundSender[6] = {2, 0, 0, 1, 6454 >> 8, 6454 & 0xFF};
    static const uint8_t unboundSenders[2][6] = {{10, 0, 0, 1, 50000 >> 8, 50000 & 0xFF},
                                                 {2, 0, 0, 1, 50000 >> 8, 50000 & 0xFF}};
    bool artDmx = length >= 18 && memcmp(bytes, id, 8) == 0 && bytes[8] == 0x00 && bytes[9] == 0x50;
    bool own = bound ? memcmp(senderBytes, boundSender, 6) == 0
                     : memcmp(senderBytes, unboundSenders[0], 6) == 0 ||
                           memcmp(senderBytes, unboundSenders[1], 6) == 0;
    int universe = artDmx ? bytes[14] : -1;
    int forwarded = artDmx && !own ? bytes[14] : -1;
    bool fromConsoleNetwork = senderBytes[0] == 10 &&
                              !(senderBytes[1] == 0 && senderBytes[2] == 0 && senderBytes[3] == 0) &&
                              !(senderBytes[1] == 255 && senderBytes[2] == 255 && senderBytes[3] == 255) &&
                              !(senderBytes[1] == 0 && senderBytes[2] == 0 && senderBytes[3] == 1);
    bool poll = length >= 14 && memcmp(bytes, id, 8) == 0 && bytes[8] == 0x00 && bytes[9] == 0x20 &&
                (bytes[10] << 8 | bytes[11]) >= 14 && fromConsoleNetwork && !own;

    bool gotPoll = IsPollToAnswer(datagram.get(), (int)length, &sender, &endpoint);
    if (gotPoll != poll)
        Fail("IsPollToAnswer", gotPoll, poll, data, size);

    int got = ArtDmxUniverse(datagram.get(), (int)length);
    if (got != universe)
        Fail("ArtDmxUniverse", got, universe, data, size);
    bool gotOwn = IsOwnSender(&sender, &endpoint);
    if (gotOwn != own)
        Fail("IsOwnSender", gotOwn, own, data, size);
    got = UniverseToForward(datagram.get(), (int)length, &sender, &endpoint);
    if (got != forwarded)
        Fail("UniverseToForward", got, forwarded, data, size);
    if (got < 0)
        return 0;

    const sockaddr_in *route = FindRoute((uint8_t)got);
    if (!IsRouted(got)) {
        if (route != NULL)
            Fail("FindRoute of an unrouted universe is not NULL", 1, 0, data, size);
        return 0;
    }
    if (route != &RouteTable[got])
        Fail("FindRoute is not the universe's own entry", route == NULL ? 0 : 1, 1, data, size);
    if (route->sin_family != AF_INET || route->sin_port != htons(6454) ||
        route->sin_addr.s_addr != RoutedAddress(got))
        Fail("FindRoute gives another address", (long)ntohl(route->sin_addr.s_addr),
             (long)ntohl(RoutedAddress(got)), data, size);
    return 0;
}
