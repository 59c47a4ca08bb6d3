// The host's two endpoints: Art-Net arrives at port 6454 of 10.0.0.1, on the
// 10.x network, and leaves from port 6454 of 2.0.0.1, on the 2.x network.
#pragma once

#include <stdint.h>

#define RECEIVE_ADDRESS "10.0.0.1"
#define SEND_ADDRESS "2.0.0.1"

// The same addresses as numbers in host byte order, for the per-datagram check.
const uint32_t RECEIVE_ADDRESS_VALUE = 0x0A000001;
const uint32_t SEND_ADDRESS_VALUE = 0x02000001;

// Art-Net's UDP port, which both endpoints bind.
const uint16_t ARTNET_PORT = 6454;
