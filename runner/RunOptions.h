#pragma once

#include "link/ClientSocket.h"

#include <QString>

namespace runner {

// Exit statuses, as the manual page lists them.
enum Status : int {
    Success = 0,
    ConnectionFailed = 1, // failed, lost before the script ended, or bytes left unsent
    UsageError = 2,
    ExpectTimedOut = 3,
    OutputFailed = 4, // standard output or the report could not be written
};

struct RunOptions
{
    QString host;
    qint32 port = gateway::DefaultPort;
    bool raw = false;
    bool quiet = false;  // no transcript
    int repeat = 1;      // the steps run this many times over the one connection
    bool keepGoing = false; // an expect that times out is counted, and the run goes on
    bool summary = false;   // the reply times' summary on standard error at the end
    QString junitPath;      // a JUnit report, when not empty
    QString eventsPath;     // the events, when not empty; "-" for eventsFd
    bool follow = false;    // the steps come from inputFd as the run goes
    int inputFd = 0;
    int eventsFd = 1;
    int connectTimeoutMs = 10000; // a connection not made by then ends the run
    bool reconnect = false; // a connection lost before the last run is made again, for the next run
    QString scriptName; // for messages: "FILE:LINE: ..."
    int outputFd = 1;
    int errorFd = 2;
    // Turns readable when a signal asks the run to end (gateway::SignalRelay::pendingFd): a
    // write to a full output stops waiting then.
    int stopFd = -1;
};

} // namespace runner
