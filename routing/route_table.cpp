#include "routing/route_table.h"

#include <stdio.h>
#include <string.h>

sockaddr_in RouteTable[UNIVERSE_COUNT];

void SetRoute(uint8_t universe, uint32_t address)
{
    sockaddr_in *route = &RouteTable[universe];
    memset(route, 0, sizeof *route);
    route->sin_family = AF_INET;
    route->sin_port = htons(ROUTE_PORT);
    route->sin_addr.s_addr = address;
}

void ClearRoutes()
{
    memset(RouteTable, 0, sizeof RouteTable);
}

const sockaddr_in *FindRoute(uint8_t universe)
{
    const sockaddr_in *route = &RouteTable[universe];
    return route->sin_port == htons(ROUTE_PORT) ? route : NULL;
}

bool IsListed(uint8_t universe)
{
    return RouteTable[universe].sin_port != 0;
}

int FormatRouteLine(uint8_t universe, char *line, int size)
{
    int length = snprintf(line, size, "Universe %i send to %s", universe,
                          inet_ntoa(RouteTable[universe].sin_addr));
    return length < size ? length : size - 1;
}
