// Any bytes from the gateway and any text in the run's events: every line is a JSON object on
// its own, whatever came, and reads back as what went in: the bytes in "hex", the text as the
// transcript shows it, a lone surrogate as U+FFFD.
#include "runner/EventLog.h"

#include "link/Codec.h"
#include "link/Shown.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace Qt::StringLiterals;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// What a JSON reader reads back of text: every lone surrogate became U+FFFD.
QString whole(const QString &text)
{
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QChar c = out[i];
        if (c.isHighSurrogate() && i + 1 < out.size() && out[i + 1].isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            out[i] = QChar::ReplacementCharacter;
    }
    return out;
}

// Whether what was read back is what was meant. QJsonDocument drops a U+FEFF that opens a
// string without escapes (it reads that one through QString::fromUtf8; Python's reader keeps
// it), so the ones that open it are left out of the comparison.
bool same(QString read, QString meant)
{
    for (QString *text : {&read, &meant}) {
        qsizetype boms = 0;
        while (boms < text->size() && text->at(boms) == QChar(0xFEFF))
            ++boms;
        text->remove(0, boms);
    }
    return read == meant;
}

QString shown(const QString &text)
{
    QString out;
    gateway::appendShown(out, text, gateway::LineEnds::Picture);
    return whole(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QTemporaryFile file;
    check(file.open());
    // The first byte cuts the rest: bytes the gateway sent, then UTF-16 for a message.
    const qsizetype cut = qsizetype(data[0]) * qsizetype(size - 1) / 255;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data + 1), cut);
    const QByteArrayView rest(reinterpret_cast<const char *>(data + 1 + cut), qsizetype(size - 1 - cut));
    QString message(rest.size() / 2, Qt::Uninitialized);
    std::memcpy(message.data(), rest.data(), size_t(message.size()) * 2);

    const gateway::Codec codec("UTF-8");
    gateway::Decoder decoder = codec.decoder();
    const QString received = decoder.decode(bytes) + decoder.flush();
    {
        runner::EventLog log(file.handle(), 0);
        log.start(u"1"_s, message, 1, message);
        log.received(received, bytes);
        log.sent(1, message, bytes);
        log.expectMet(2, received, 1234567);
        log.expectTimedOut(3, message, 1000, message);
        log.error(4, message);
        log.disconnected(message);
        log.end(1, {1, 1, 1, 0}, std::array<double, 5>{0.1, 0.2, 0.3, 0.4, 0.5});
        check(!log.flush());
    }
    // Written through the descriptor: read back through a file of its own.
    QFile back(file.fileName());
    check(back.open(QIODevice::ReadOnly));
    const QByteArray written = back.readAll();

    check(written.endsWith('\n'));
    const QList<QByteArray> lines = written.chopped(1).split('\n');
    check(lines.size() == 8);
    QList<QJsonObject> events;
    for (const QByteArray &line : lines) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        check(error.error == QJsonParseError::NoError && document.isObject());
        events << document.object();
    }
    const QString hex = QString::fromLatin1(bytes.toByteArray().toHex());
    check(same(events[0][u"host"].toString(), whole(message)));
    check(same(events[1][u"text"].toString(), shown(received)) && events[1][u"hex"].toString() == hex);
    check(same(events[2][u"text"].toString(), shown(message)) && events[2][u"hex"].toString() == hex);
    check(same(events[3][u"text"].toString(), shown(received)) && events[3][u"reply_ms"].toDouble() == 1.235);
    check(same(events[4][u"message"].toString(), whole(message)));
    check(same(events[5][u"message"].toString(), whole(message)) && events[5][u"line"].toInt() == 4);
    check(same(events[6][u"reason"].toString(), whole(message)));
    check(events[7][u"status"].toInt() == 1 && events[7][u"reply_ms"].toObject()[u"max"].toDouble() == 0.5);
    return 0;
}
