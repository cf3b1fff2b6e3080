#pragma once

#include <QByteArrayView>

namespace gateway {

// What writeAll did: how many bytes reached the file, and the errno that stopped it, or 0 when
// every byte went.
struct WriteOutcome
{
    qsizetype written = 0;
    int error = 0;

    bool complete() const { return error == 0; }
};

// Writes every byte to fd, going on after a short write or an interrupted call; stops at the
// first other failure, which it reports with how far it got. For blocking descriptors (files,
// standard output): a non-blocking one that would block is a failure (EAGAIN).
WriteOutcome writeAll(int fd, QByteArrayView bytes);

} // namespace gateway
