#include "artnet/forwarding.h"

#include <windows.h>

#include "artnet/artpoll.h"
#include "artnet/endpoints.h"
#include "artnet/figures.h"
#include "artnet/poll_replies.h"
#include "routing/route_table.h"

uint8_t ReceiveBuffer[RECEIVE_LENGTH];

namespace {

// The messages that end a run of batches early: input, posted and sent
// messages, painting; not timers.
const UINT RUN_ENDING_MESSAGES = QS_ALLINPUT & ~QS_TIMER;

// How the last run handed over to the next, until the next one starts.
enum Handover {
    NOT_PENDING,
    POSTED,  // WM_RECEIVE_MORE
    TIMED,   // RECEIVE_MORE_TIMER
};
Handover MorePending;

// Receives one datagram and forwards it if it is ArtDmx for a routed
// universe; an ArtPoll to answer is noted for its replies. Returns false
// once nothing more is waiting: WSAAsyncSelect made
// the socket non-blocking, and pausing the notifications does not make it
// blocking again, so an empty queue fails the receive with WSAEWOULDBLOCK
// instead of waiting.
bool ForwardNextDatagram()
{
    sockaddr_in sender;
    int senderLength = sizeof sender;
    int length = recvfrom(ReceiveSocket, (char *)ReceiveBuffer, RECEIVE_LENGTH, 0,
                          (sockaddr *)&sender, &senderLength);
    if (length == SOCKET_ERROR) {
        // A datagram longer than the buffer fails with WSAEMSGSIZE and is
        // dropped; the ones behind it are still there. So are they when
        // Windows reports with WSAECONNRESET that a reply sent from this
        // socket met a closed port (an ICMP "port unreachable").
        int error = WSAGetLastError();
        return error == WSAEMSGSIZE || error == WSAECONNRESET;
    }
    int universe = UniverseToForward(ReceiveBuffer, length, &sender, &SendEndpoint);
    if (universe >= 0) {
        CountReceived((uint8_t)universe, &sender);
        SendToRoute(ReceiveBuffer, length, (uint8_t)universe);
    }
    else if (IsPollToAnswer(ReceiveBuffer, length, &sender, &SendEndpoint))
        OnPoll(&sender);
    return true;
}

// Hands the rest of the flood over to the next run, once the messages waiting
// have had their turn.
void HandOver(DispatchingLoop loop)
{
    if (loop == OWN_LOOP && PostMessageA(MainWindow, WM_RECEIVE_MORE, 0, 0))
        MorePending = POSTED;
    else if (loop == MODAL_LOOP && SetTimer(MainWindow, RECEIVE_MORE_TIMER, USER_TIMER_MINIMUM, NULL))
        MorePending = TIMED;
    else
        ResumeReceiveNotifications();
}

// Datagrams are taken in batches of up to DRAIN_LIMIT, in order, between
// window messages: a batch is a few milliseconds of work, so that input,
// painting and closing are served in time under a flood, while what each
// batch costs besides its datagrams is spread over many of them.
//
// Notifications are paused while datagrams keep coming: each receive that
// leaves data queued would post another FD_READ, and a batch would leave a
// pile of stale notifications ahead of every other message. A batch that
// finds nothing left resumes them, which posts a single FD_READ if datagrams
// have come in since. A full batch leaves them paused and hands over to the
// next: pausing and resuming would cost, on every batch of a flood, as many
// requests to the platform's socket layer as forwarding a datagram does.
//
// After a full batch, a look at the queue (one request to the platform)
// decides: with no message waiting, the next batch follows at once, up to
// RUN_LIMIT of them; then, or as soon as a message waits, the run returns to
// the message loop, handing over to the next run. The bound keeps the loop
// retrieving messages even when the queue looks empty: Windows takes a
// program that retrieves none for 5 s as not responding. Timers are left out
// of the look: a timer that has expired keeps QS_TIMER set until its message
// is retrieved, which under a flood is not before the flood ends (a timer's
// message comes only when nothing else waits), so that a single expired
// REPLY_TIMER would cut every run to one batch. What that timer is for, the
// end of every run does: it sends the replies due.
//
// How the run hands over depends on the loop that will take the next
// message. velkin's own loop looks for input and painting before posted
// messages, so a posted WM_RECEIVE_MORE (three requests and a trip through
// the loop, against the two of a timer set and killed and the timer's wait)
// lets keys in between runs. The platform's modal loops (a menu, the system
// menu, the scroll bar's, moving and sizing) and the boxes' loops take posted
// messages first, and under a flood the next WM_RECEIVE_MORE would always be
// waiting: a key, a click or a button's release would wait until the flood
// ends, and a box, which shows itself only once its loop finds the queue
// empty, would stay hidden. So in a modal loop the next run comes from
// RECEIVE_MORE_TIMER instead. Like painting, a timer's message comes only
// when no posted message and no input is waiting, and until it is due the
// queue looks empty to the loop; it costs the flood one timer period per run
// (USER_TIMER_MINIMUM, 10 ms, for at most DRAIN_LIMIT * RUN_LIMIT datagrams).
void ForwardBatches(DispatchingLoop loop)
{
    for (int batch = 0; batch < RUN_LIMIT; ++batch) {
        int taken = 0;
        while (taken < DRAIN_LIMIT && ForwardNextDatagram())
            ++taken;
        if (taken < DRAIN_LIMIT) {
            SendDueReplies();
            RefreshFiguresWhenDue();
            ResumeReceiveNotifications();
            return;
        }
        if (HIWORD(GetQueueStatus(RUN_ENDING_MESSAGES)) != 0)
            break;
    }
    // Under a flood the messages of timers wait, REPLY_TIMER's and
    // FIGURES_TIMER's too.
    SendDueReplies();
    RefreshFiguresWhenDue();
    HandOver(loop);
}

}  // namespace

void OnReadNotification(DispatchingLoop loop)
{
    // A notification queued before the pause took effect: the run already
    // handed over to takes its datagrams.
    if (MorePending != NOT_PENDING)
        return;
    PauseReceiveNotifications();
    ForwardBatches(loop);
}

void OnReceiveMore(DispatchingLoop loop)
{
    if (MorePending != POSTED)
        return;
    MorePending = NOT_PENDING;
    ForwardBatches(loop);
}

void OnReceiveMoreTimer(DispatchingLoop loop)
{
    // A timer goes on until it is killed.
    KillTimer(MainWindow, RECEIVE_MORE_TIMER);
    if (MorePending != TIMED)
        return;
    MorePending = NOT_PENDING;
    ForwardBatches(loop);
}

void RefreshFiguresWhenDue()
{
    if (RefreshFigures(GetTickCount()))
        PostMessageA(MainWindow, WM_FIGURES_REFRESHED, 0, 0);
}

// The datagram goes out as it came in, at its own length: never padded with
// what earlier datagrams left in the buffer, never cut.
void SendToRoute(const uint8_t *datagram, int length, uint8_t universe)
{
    const sockaddr_in *route = FindRoute(universe);
    if (route == NULL)
        return;
    int sent = sendto(SendSocket, (const char *)datagram, length, 0, (const sockaddr *)route,
                      sizeof *route);
    if (sent != SOCKET_ERROR)
        CountForwarded(universe);
    // An unbound send socket got its port from this send: the loop guard
    // needs it before the datagram can come back.
    if (sent != SOCKET_ERROR && SendEndpoint.sin_port == 0)
        ReadSendEndpoint();
}
