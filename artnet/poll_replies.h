// Sending the ArtPollReply packets that answer a console's ArtPoll, from
// 10.0.0.1:6454 to port 6454 of the poller, after the delay and within the
// rate that artpoll.h sets.
#pragma once

#include "artnet/endpoints.h"

enum {
    // Replies sent in one go, at most: about as long as a batch of datagrams.
    REPLY_BATCH = 64,
};

// Takes note of a poll to answer (IsPollToAnswer) from `poller`.
void OnPoll(const sockaddr_in *poller);

// Sends the replies due now, up to REPLY_BATCH, and sets REPLY_TIMER for the
// next ones; a reply that meets a full send buffer goes at the next turn.
// Called by the timer, and at the end of every run of batches: under a flood
// a timer's message would wait for its end, and under load paced evenly the
// queue may never look empty enough for it to come. Costs nothing while no
// poller waits.
void SendDueReplies();

// Handles REPLY_TIMER.
void OnReplyTimer();
