#include "artnet/artdmx.h"

#include <string.h>

#include "artnet/addresses.h"
#include "routing/route_table.h"

namespace {

const uint8_t ARTNET_ID[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
const uint8_t OP_DMX_LOW = 0x00;
const uint8_t OP_DMX_HIGH = 0x50;

}  // namespace

int ArtDmxUniverse(const uint8_t *datagram, int length)
{
    if (length < ARTDMX_HEADER_LENGTH)
        return -1;
    if (memcmp(datagram, ARTNET_ID, sizeof ARTNET_ID) != 0)
        return -1;
    if (datagram[8] != OP_DMX_LOW || datagram[9] != OP_DMX_HIGH)
        return -1;
    return datagram[ARTDMX_SUBUNI_OFFSET];
}

uint16_t SendEndpointPort;

bool IsOwnSender(const sockaddr_in *sender)
{
    if (sender->sin_port == htons(ARTNET_PORT) &&
        sender->sin_addr.s_addr == htonl(SEND_ADDRESS_VALUE))
        return true;
    // Sent from an unbound endpoint to 10.0.0.1, a datagram takes 10.0.0.1
    // as its source address, and the endpoint's own port.
    return SendEndpointPort != 0 && sender->sin_port == SendEndpointPort &&
           sender->sin_addr.s_addr == htonl(RECEIVE_ADDRESS_VALUE);
}

int ForwardedUniverse(const uint8_t *datagram, int length, const sockaddr_in *sender)
{
    if (IsOwnSender(sender))
        return -1;
    return ArtDmxUniverse(datagram, length);
}
