#include "artnet/figures.h"

#include <stdio.h>
#include <string.h>

#include "routing/route_table.h"

namespace {

// Counters since the start; they wrap, and only their differences count.
uint32_t Received[UNIVERSE_COUNT];
uint32_t Forwarded[UNIVERSE_COUNT];

// At the last refresh.
uint32_t ReceivedBefore[UNIVERSE_COUNT];
uint32_t ForwardedBefore[UNIVERSE_COUNT];
uint32_t ReceivedPerSecond[UNIVERSE_COUNT];
uint32_t ForwardedPerSecond[UNIVERSE_COUNT];
uint32_t ReceivedTotal;
uint32_t ForwardedTotal;

// Refreshes so far, and the one in which each universe last had traffic
// (0: never).
uint32_t Second;
uint32_t LastReceived[UNIVERSE_COUNT];
uint32_t LastForwarded[UNIVERSE_COUNT];

uint32_t RefreshedAt;
bool Started;

struct Console {
    uint32_t address;
    uint32_t second;  // the refresh it was last seen in, counting from 1
};
// The latest first; a fixed table, so that senders that change with every
// datagram cost it nothing more than a look.
Console Consoles[CONSOLE_COUNT];
int ConsolesKnown;

bool IsRecent(uint32_t second)
{
    return second != 0 && Second + 1 - second <= QUIET_SECONDS;
}

void NoteConsole(uint32_t address)
{
    // The same console again, as nearly every datagram is: one compare.
    if (ConsolesKnown > 0 && Consoles[0].address == address) {
        Consoles[0].second = Second + 1;
        return;
    }
    int found = 0;
    while (found < ConsolesKnown && Consoles[found].address != address)
        ++found;
    if (found == ConsolesKnown) {
        if (ConsolesKnown < CONSOLE_COUNT)
            ++ConsolesKnown;
        found = ConsolesKnown - 1;  // the oldest gives way
    }
    memmove(&Consoles[1], &Consoles[0], (size_t)found * sizeof Consoles[0]);
    Consoles[0].address = address;
    Consoles[0].second = Second + 1;
}

}  // namespace

void CountReceived(uint8_t universe, const sockaddr_in *sender)
{
    ++Received[universe];
    NoteConsole(sender->sin_addr.s_addr);
}

void CountForwarded(uint8_t universe)
{
    ++Forwarded[universe];
}

bool RefreshFigures(uint32_t now)
{
    if (!Started) {
        Started = true;
        RefreshedAt = now;
        memcpy(ReceivedBefore, Received, sizeof Received);
        memcpy(ForwardedBefore, Forwarded, sizeof Forwarded);
        return false;
    }
    uint32_t elapsed = now - RefreshedAt;
    if ((int32_t)elapsed < 1000)
        return false;
    RefreshedAt = now;
    ++Second;
    ReceivedTotal = 0;
    ForwardedTotal = 0;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        uint32_t received = Received[universe] - ReceivedBefore[universe];
        uint32_t forwarded = Forwarded[universe] - ForwardedBefore[universe];
        ReceivedBefore[universe] = Received[universe];
        ForwardedBefore[universe] = Forwarded[universe];
        // A refresh that came late (the window busy) counts its datagrams
        // over the time it covers.
        ReceivedPerSecond[universe] = (uint32_t)((uint64_t)received * 1000u / elapsed);
        ForwardedPerSecond[universe] = (uint32_t)((uint64_t)forwarded * 1000u / elapsed);
        ReceivedTotal += ReceivedPerSecond[universe];
        ForwardedTotal += ForwardedPerSecond[universe];
        if (received != 0)
            LastReceived[universe] = Second;
        if (forwarded != 0)
            LastForwarded[universe] = Second;
    }
    return true;
}

uint32_t ReceivedRate()
{
    return ReceivedTotal;
}

uint32_t ForwardedRate()
{
    return ForwardedTotal;
}

int32_t UniverseRate(uint8_t universe)
{
    return IsRecent(LastForwarded[universe]) ? (int32_t)ForwardedPerSecond[universe] : -1;
}

bool RecentlyForwarded(uint8_t universe)
{
    // Also what went since the last refresh.
    return IsRecent(LastForwarded[universe]) || Forwarded[universe] != ForwardedBefore[universe];
}

int32_t UnroutedRate(uint8_t universe)
{
    if (FindRoute(universe) != NULL || !IsRecent(LastReceived[universe]))
        return -1;
    return (int32_t)ReceivedPerSecond[universe];
}

int RecentConsoles(uint32_t consoles[CONSOLE_COUNT])
{
    int count = 0;
    for (int i = 0; i < ConsolesKnown; ++i) {
        if (IsRecent(Consoles[i].second))
            consoles[count++] = Consoles[i].address;
    }
    return count;
}

namespace {

// One piece of a status line: a console's address, a universe's rate.
enum { PIECE_SIZE = 48 };

// Appends `text` to `line` within `size`; `length` is where the text ends,
// `size` once it was cut.
void Append(char *line, int size, int *length, const char *text)
{
    if (*length >= size - 1) {
        *length = size;
        return;
    }
    int added = snprintf(line + *length, (size_t)(size - *length), "%s", text);
    *length = added < 0 || *length + added >= size ? size : *length + added;
}

// Ends a cut text with "...".
int Finish(char *line, int size, int length)
{
    if (length < size)
        return length;
    if (size > 4)
        memcpy(line + size - 4, "...", 4);
    return size - 1;
}

}  // namespace

int FormatFlowLine(char *line, int size)
{
    uint32_t consoles[CONSOLE_COUNT];
    int count = RecentConsoles(consoles);
    int length = 0;
    line[0] = '\0';
    if (count == 0) {
        Append(line, size, &length, "Nothing received");
        return Finish(line, size, length);
    }
    char piece[PIECE_SIZE];
    (void)snprintf(piece, sizeof piece, "Received %u pps, forwarded %u pps, from",
                   (unsigned)ReceivedTotal, (unsigned)ForwardedTotal);
    Append(line, size, &length, piece);
    for (int i = 0; i < count; ++i) {
        in_addr address;
        address.s_addr = consoles[i];
        (void)snprintf(piece, sizeof piece, "%s %s", i == 0 ? "" : ",", inet_ntoa(address));
        Append(line, size, &length, piece);
    }
    return Finish(line, size, length);
}

int FormatUnroutedLine(char *line, int size)
{
    int length = 0;
    int shown = 0;
    line[0] = '\0';
    Append(line, size, &length, "Not routed:");
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        int32_t rate = UnroutedRate((uint8_t)universe);
        if (rate < 0)
            continue;
        char piece[PIECE_SIZE];
        (void)snprintf(piece, sizeof piece, "%s universe %d at %d pps", shown++ == 0 ? "" : ",",
                       universe, (int)rate);
        Append(line, size, &length, piece);
    }
    if (shown == 0)
        Append(line, size, &length, " none");
    return Finish(line, size, length);
}

void ClearFigures()
{
    memset(Received, 0, sizeof Received);
    memset(Forwarded, 0, sizeof Forwarded);
    memset(ReceivedBefore, 0, sizeof ReceivedBefore);
    memset(ForwardedBefore, 0, sizeof ForwardedBefore);
    memset(ReceivedPerSecond, 0, sizeof ReceivedPerSecond);
    memset(ForwardedPerSecond, 0, sizeof ForwardedPerSecond);
    memset(LastReceived, 0, sizeof LastReceived);
    memset(LastForwarded, 0, sizeof LastForwarded);
    memset(Consoles, 0, sizeof Consoles);
    ConsolesKnown = 0;
    ReceivedTotal = ForwardedTotal = 0;
    Second = 0;
    Started = false;
}
