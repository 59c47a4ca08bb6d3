#include "artnet/poll_replies.h"

#include <stdlib.h>
#include <windows.h>

#include "artnet/addresses.h"
#include "artnet/artpoll.h"

namespace {

uint8_t ReplyBuffer[ARTPOLLREPLY_LENGTH];

// Replies sent so far: NodeReport's counter.
uint32_t RepliesSent;

bool TimerSet;
bool RandomSeeded;

// A delay from 0 to REPLY_DELAY_LIMIT_MS, for each poll.
uint32_t RandomDelay()
{
    if (!RandomSeeded) {
        srand(GetTickCount());
        RandomSeeded = true;
    }
    // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp): the delay only spreads the replies out
    return (uint32_t)rand() % (REPLY_DELAY_LIMIT_MS + 1);
}

void SetReplyTimer()
{
    if (TimerSet)
        return;
    int ms = MsUntilNextReply(GetTickCount());
    if (ms < 0)
        return;
    TimerSet = SetTimer(MainWindow, REPLY_TIMER, ms > USER_TIMER_MINIMUM ? ms : USER_TIMER_MINIMUM,
                        NULL) != 0;
}

}  // namespace

void OnPoll(const sockaddr_in *poller)
{
    if (NotePoll(poller->sin_addr.s_addr, GetTickCount(), RandomDelay()))
        SetReplyTimer();
}

void SendDueReplies()
{
    if (!PollersWaiting())
        return;
    uint32_t now = GetTickCount();
    uint32_t poller;
    int index;
    for (int sent = 0; sent < REPLY_BATCH && PeekDueReply(now, &poller, &index); ++sent) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(ARTNET_PORT);
        to.sin_addr.s_addr = poller;
        FillPollReply(ReplyBuffer, index, RepliesSent);
        if (sendto(ReceiveSocket, (const char *)ReplyBuffer, ARTPOLLREPLY_LENGTH, 0,
                   (const sockaddr *)&to, sizeof to) != SOCKET_ERROR)
            ++RepliesSent;
        else if (WSAGetLastError() == WSAEWOULDBLOCK)
            break;  // the socket's send buffer is full: this reply goes at the next turn
        // Any other failure (the poller's network gone, say) would fail again.
        TakeDueReply(now);
    }
    SetReplyTimer();
}

void OnReplyTimer()
{
    KillTimer(MainWindow, REPLY_TIMER);
    TimerSet = false;
    SendDueReplies();
}
