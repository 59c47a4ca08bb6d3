// Answering ArtPoll, so that a console finds velkin by itself: which polls
// are answered, the ArtPollReply packets that list the routed universes, and
// when each goes out. Platform-neutral, so that it is tested and fuzzed
// natively; the sends are poll_replies.cpp's.
#pragma once

#include <stdint.h>

#include "routing/net_types.h"

enum {
    // The shortest ArtPoll: ID, OpCode, ProtVer, Flags, DiagPriority. Later
    // revisions of Art-Net add fields after these; older ones end there.
    ARTPOLL_MIN_LENGTH = 14,
    ARTPOLLREPLY_LENGTH = 239,
    // A poll is answered after a random delay of up to this, as Art-Net asks
    // of nodes, so that the replies of many nodes do not come all at once.
    REPLY_DELAY_LIMIT_MS = 1000,
    // Replies a second, at most, to every poller together: one 14-byte poll
    // asks for up to 255 replies of 239 bytes, and velkin must not become an
    // amplifier. Four consoles polling every 2.5 s for 256 universes each
    // need 410.
    REPLY_RATE = 1024,
    // Pollers known at once, at most: those waiting for replies, and those
    // that had their series within the last POLL_INTERVAL_MS. Pollers share
    // the rate in turn, a reply each, so that no number of other pollers
    // keeps a console from its replies: beside 50 others a console still
    // gets a series of 255 in under 13 s.
    POLLER_COUNT = 256,
    // Art-Net's interval between polls, for controllers. No poller gets more
    // than a series of replies per interval (and one more after a quiet
    // spell), however often it polls: polling faster gains it nothing over a
    // console that polls as Art-Net asks.
    POLL_INTERVAL_MS = 2500,
    // A poller that polled within this before (three intervals) is a
    // regular. Regulars and first-time pollers take turns as two groups, and
    // a first-time poller's entry gives way to a regular when the table is
    // full: sources that poll once each, from as many addresses as they like
    // (a tool forging its source, say), get half the rate at most while a
    // console waits.
    REPEAT_WINDOW_MS = 3 * POLL_INTERVAL_MS,
    // The latest pollers remembered for that: a console polling every 2.5 s
    // stays known beside up to 400 polls a second from new addresses.
    SIGHTING_COUNT = 1024,
};

// Whether a datagram of `length` bytes from `sender` is an ArtPoll to answer:
// Art-Net's ID, OpCode 0x2000, ProtVer 14 or later, from an address of the
// 10.0.0.0/8 network other than its network and broadcast addresses, and not
// from our own sending endpoint `own` (see IsOwnSender).
bool IsPollToAnswer(const uint8_t *datagram, int length, const sockaddr_in *sender,
                    const sockaddr_in *own);

// Whether a routed universe is listed as an output port in the replies: its
// route can carry data. One whose address was unreadable (255.255.255.255)
// or is 0.0.0.0 is listed in the window but not offered to consoles, which
// would send it for nothing.
bool IsAdvertised(uint8_t universe);

// The replies that answer a poll: one per advertised universe, in universe
// order, the last of 255 listing two; with none, one reply with no ports, so
// that the console still sees velkin.
int PollReplyCount();

// Writes reply `index` (0 to PollReplyCount() - 1) into `reply`; `sent`
// replies have gone out before it (the counter of its NodeReport).
void FillPollReply(uint8_t reply[ARTPOLLREPLY_LENGTH], int index, uint32_t sent);

// Takes note of a poll from `poller` (network byte order) at `now` (ms, any
// clock that wraps at 2^32), to be answered `delayMs` later (at most
// REPLY_DELAY_LIMIT_MS). A poll from a poller already waiting keeps its turn
// and makes its series whole again: it goes on from where it is, round to
// the reply before it, so that every reply comes after the latest poll.
// Returns false when the poll is not taken: the table is full, and no entry
// may give way to it (EntryForNewPoller, artpoll.cpp).
bool NotePoll(uint32_t poller, uint32_t now, uint32_t delayMs);

// The reply whose turn it is at `now`, within the reply rate: its poller
// (network byte order) and index. Pollers take turns, one reply each.
// Returns false when none is due yet, or the rate is spent. Changes nothing:
// the reply stays due until TakeDueReply.
bool PeekDueReply(uint32_t now, uint32_t *poller, int *index);

// Takes the reply that PeekDueReply gives at `now` as done: it went out, or
// never can. A reply that could not go yet is not taken, and comes again.
void TakeDueReply(uint32_t now);

// Whether any poller waits for replies: cheap, for every run of batches.
bool PollersWaiting();

// Milliseconds from `now` until PeekDueReply has one, or -1 when no poller
// is waiting.
int MsUntilNextReply(uint32_t now);

// Forgets every poller waiting and restores the full reply rate; the program
// never needs it, the tests do.
void ClearPollers();
