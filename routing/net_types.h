// sockaddr_in and the address conversions (htons, inet_addr, inet_ntoa), from
// Winsock on Windows and from the C library elsewhere, so that the route table
// and the settings parser build unchanged for the native tests.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif
