#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace app {

// Which way a chunk went: out to the gateway, or in from it.
enum class Direction { Sent, Received };

// The bytes sent and received on a connection, counted from its connect.
struct Traffic
{
    qint64 sent = 0;
    qint64 received = 0;
};

// The bytes of a chunk as rows of 16: the offset in hexadecimal (four digits, more for a chunk
// that needs them), two spaces, the bytes in hexadecimal with one more space after the eighth,
// two spaces, and the bytes as printable ASCII, others as '.'. Every row ends with a line break;
// the hex of a short last row is padded, so that its ASCII starts where the others' does.
void appendHexRows(QString &out, QByteArrayView bytes);

} // namespace app
