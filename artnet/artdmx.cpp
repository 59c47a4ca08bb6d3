#include "artnet/artdmx.h"

#include <string.h>

#include "artnet/addresses.h"

namespace {

const uint8_t ARTNET_ID[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
const int OP_DMX = 0x5000;

int OpCode(const uint8_t *datagram)
{
    return datagram[ARTNET_OPCODE_OFFSET] | datagram[ARTNET_OPCODE_OFFSET + 1] << 8;
}

}  // namespace

// Judged by the received bytes alone: the buffer is shared by every receive,
// so past a short datagram it still holds an earlier one's bytes, which must
// never decide whether, or where, the short one goes.
int ArtDmxUniverse(const uint8_t *datagram, int length)
{
    if (length < ARTDMX_HEADER_LENGTH)
        return -1;
    if (memcmp(datagram, ARTNET_ID, sizeof ARTNET_ID) != 0)
        return -1;
    if (OpCode(datagram) != OP_DMX)
        return -1;
    return datagram[ARTDMX_SUBUNI_OFFSET];
}

bool IsOwnSender(const sockaddr_in *sender, const sockaddr_in *own)
{
    if (own->sin_port == 0 || sender->sin_port != own->sin_port)
        return false;
    if (own->sin_port == htons(ARTNET_PORT) && own->sin_addr.s_addr == htonl(SEND_ADDRESS_VALUE))
        return sender->sin_addr.s_addr == own->sin_addr.s_addr;
    return sender->sin_addr.s_addr == htonl(RECEIVE_ADDRESS_VALUE) ||
           sender->sin_addr.s_addr == htonl(SEND_ADDRESS_VALUE);
}

int UniverseToForward(const uint8_t *datagram, int length, const sockaddr_in *sender,
                      const sockaddr_in *own)
{
    if (IsOwnSender(sender, own))
        return -1;
    return ArtDmxUniverse(datagram, length);
}
