// Any field texts: the command text is its fixed start, the number, then the fields in order,
// with nothing lost or added.
#include "commands/Commands.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using commands::Command;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const auto command = Command(data[0] % (int(Command::InfraredSendKey) + 1));
    qint32 seq;
    std::memcpy(&seq, data + 1, sizeof seq);
    const QString rest = QString::fromUtf8(reinterpret_cast<const char *>(data + 5), qsizetype(size - 5));
    // A NUL byte splits the input into the two field texts.
    const qsizetype split = rest.indexOf(QChar(0));
    QStringList fields{rest.left(split < 0 ? rest.size() : split), split < 0 ? QString() : rest.mid(split + 1)};
    fields = fields.mid(0, commands::fieldCount(command));

    commands::PacketSeq counter(seq);
    const QString text = commands::compose(command, counter, fields);

    // The same command with empty fields shows where the fixed parts are.
    commands::PacketSeq again(seq);
    const QString skeleton = commands::compose(command, again, QStringList(fields.size(), QString()));
    const bool numbered = commands::isNumbered(command);
    if (counter.value() != qint32(quint32(seq) + (numbered ? 1u : 0u)))
        std::abort();
    if (numbered && !skeleton.contains(QString::number(seq)))
        std::abort();

    qsizetype fieldLengths = 0;
    for (const QString &field : fields)
        fieldLengths += field.size();
    if (text.size() != skeleton.size() + fieldLengths)
        std::abort();

    // Walk both texts together: where the skeleton has an empty field, the text has the field.
    const qsizetype firstComma = skeleton.indexOf(u',');
    const qsizetype head = firstComma < 0 ? skeleton.size() : firstComma;
    if (!text.startsWith(skeleton.left(head)))
        std::abort();
    qsizetype t = head;
    qsizetype s = head;
    int next = 0;
    const QStringList skeletonPieces = skeleton.mid(head).split(u',');
    for (qsizetype i = 1; i < skeletonPieces.size(); ++i) {
        if (text.mid(t, 1) != u"," || skeleton.mid(s, 1) != u",")
            std::abort();
        ++t;
        ++s;
        const QString &piece = skeletonPieces[i];
        const QString expected = piece.isEmpty() && next < fields.size() ? fields[next++] : piece;
        if (text.mid(t, expected.size()) != expected)
            std::abort();
        t += expected.size();
        s += piece.size();
    }
    if (t != text.size() || next != fields.size())
        std::abort();
    return 0;
}
