// Sending the ArtPollReply packets that answer a console's ArtPoll, from
// 10.0.0.1:6454 to port 6454 of the poller, after the delay and within the
// rate that artpoll.h sets.
#pragma once

#include "artnet/endpoints.h"

enum {
    // The id of the MainWindow timer that sends the replies due.
    REPLY_TIMER = 2,
    // Replies sent in one go, at most: about as long as a batch of datagrams.
    REPLY_BATCH = 64,
};

// Takes note of a poll to answer (IsPollToAnswer) from `poller`.
void OnPoll(const sockaddr_in *poller);

// Sends the replies due now, up to REPLY_BATCH, and sets REPLY_TIMER for the
// next ones. Called by the timer, and by each run of batches that hands over
// to the next: under a flood a timer's message would wait for its end.
void SendDueReplies();

// Handles REPLY_TIMER.
void OnReplyTimer();
