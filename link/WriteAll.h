#pragma once

#include <QByteArrayView>

#include <optional>
#include <sys/types.h>

namespace gateway {

// What writeAll did: how many bytes reached the file, and the errno that stopped it, or 0 when
// every byte went.
struct WriteOutcome
{
    qsizetype written = 0;
    int error = 0;

    bool complete() const { return error == 0; }
};

// Writes every byte to fd (at the offset at, when given, as pwrite does), going on after a
// short write or an interrupted call and waiting while a descriptor left non-blocking is full;
// stops at the first other failure, which it reports with how far it got. The one loop that
// writes files and standard output whole.
WriteOutcome writeAll(int fd, QByteArrayView bytes, std::optional<off_t> at = std::nullopt);

// The same for an output that may stay full (a pipe or FIFO nobody reads): it waits for room
// only until stopFd turns readable (a signal asking to end), and then stops with EINTR; with
// wait false it does not wait at all, and stops with EAGAIN where it would. Only bytes the
// output has room for are written, so that no write blocks.
WriteOutcome writeAllUnless(int fd, QByteArrayView bytes, int stopFd, bool wait = true);

} // namespace gateway
