// Answering ArtPoll, so that a console finds velkin by itself: which polls
// are answered, the ArtPollReply packets that list the routed universes, and
// when each goes out. Platform-neutral, so that it is tested and fuzzed
// natively; the sends are forwarding.cpp's.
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
    // asks for up to 256 replies of 239 bytes, and velkin must not become an
    // amplifier. Four consoles polling every 2.5 s for 256 universes each
    // need 410.
    REPLY_RATE = 1024,
    // Pollers waiting for their replies, at most; a poll that finds the
    // table full is not answered (its console polls again in a few seconds).
    PENDING_POLLER_COUNT = 16,
};

// Whether a datagram of `length` bytes from `sender` is an ArtPoll to answer:
// Art-Net's ID, OpCode 0x2000, ProtVer 14 or later, from an address of the
// 10.0.0.0/8 network other than its network and broadcast addresses, and not
// from our own sending endpoint `own` (see IsOwnSender).
bool IsPollToAnswer(const uint8_t *datagram, int length, const sockaddr_in *sender,
                    const sockaddr_in *own);

// The replies that answer a poll: one per routed universe, in universe
// order; with no route, one reply with no ports, so that the console still
// sees velkin.
int PollReplyCount();

// Writes reply `index` (0 to PollReplyCount() - 1) into `reply`; `sent`
// replies have gone out before it (the counter of its NodeReport).
void FillPollReply(uint8_t reply[ARTPOLLREPLY_LENGTH], int index, uint32_t sent);

// Takes note of a poll from `poller` (network byte order) at `now` (ms, any
// clock that wraps at 2^32), to be answered `delayMs` later. A poller already
// waiting keeps its turn. Returns false when the poll is not taken.
bool NotePoll(uint32_t poller, uint32_t now, uint32_t delayMs);

// The next reply due at `now` within the reply rate: its poller (network
// byte order) and index. Returns false when none is due yet, or the rate is
// spent.
bool NextDueReply(uint32_t now, uint32_t *poller, int *index);

// Milliseconds from `now` until NextDueReply has one, or -1 when no poller
// is waiting.
int MsUntilNextReply(uint32_t now);

// Forgets every poller waiting and restores the full reply rate; the program
// never needs it, the tests do.
void ClearPollers();
