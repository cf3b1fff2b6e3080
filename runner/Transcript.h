#pragma once

#include "link/Codec.h"

#include <QByteArray>
#include <QString>

namespace runner {

// Text as the console's logs show it, but on one line: every control character but tab shows
// as its Unicode control picture, CR and LF included; a C1 control shows as its two hexadecimal
// digits between single guillemets ("‹85›"), and U+FDD0 and U+FDD1 as U+FFFD.
QString visibleText(QStringView text);

// The same, cut to its first limit characters with "…" and the full count when longer: for
// quoting a script's or a gateway's text inside a message.
QString quotedForMessage(QStringView text, qsizetype limit = 200);

// Writes all of bytes to a file descriptor, waiting while it is full. Returns false when the
// descriptor is closed or fails.
bool writeAll(int fd, QByteArrayView bytes);

// The run's record on an output: one line per send ("HH:MM:SS.mmm > text") and per read
// ("HH:MM:SS.mmm < text"), in the locale's character set.
class Transcript
{
public:
    Transcript(int fd, const gateway::Codec &codec) : m_fd(fd), m_codec(codec), m_utf8(codec.charset() == "UTF-8") {}

    void sent(QStringView text) { line(u'>', text); }
    void received(QStringView text) { line(u'<', text); }

private:
    void line(char16_t direction, QStringView text);

    int m_fd;
    gateway::Codec m_codec;
    bool m_utf8;
    QString m_line; // kept between lines: a flood would otherwise allocate for each
};

} // namespace runner
