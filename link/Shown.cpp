#include "Shown.h"

namespace gateway {

namespace {

// Whether c shows as something else: a picture, a replacement, or with LineEnds::Break a
// line break that needs a change.
bool shownOtherwise(char16_t c, LineEnds lineEnds)
{
    if (c == u'\n')
        return lineEnds == LineEnds::Picture;
    return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F) || c == 0xFDD0 || c == 0xFDD1;
}

} // namespace

bool shownAsIs(QStringView text, LineEnds lineEnds)
{
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (char16_t(c - 0x20) >= 0x5F && shownOtherwise(c, lineEnds))
            return false;
    }
    return true;
}

void appendShown(QString &out, QStringView text, LineEnds lineEnds)
{
    // Gateway replies are mostly plain text: runs that need no change are copied in one go.
    qsizetype runStart = 0;
    const char16_t *chars = text.utf16();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = chars[i];
        // Printable ASCII, nearly every character of a reply, in one comparison.
        if (char16_t(c - 0x20) < 0x5F || !shownOtherwise(c, lineEnds))
            continue;
        out += text.sliced(runStart, i - runStart);
        runStart = i + 1;
        if (c == u'\r' && lineEnds == LineEnds::Break) {
            // Before an LF the CR adds nothing: the LF ends the line.
            if (i + 1 == text.size() || text[i + 1] != u'\n')
                out += u'\n';
        } else if (c == 0x7F) {
            out += QChar(char16_t(0x2421));
        } else if (c == 0xFDD0 || c == 0xFDD1) {
            // The text document takes these two noncharacters for frame marks and drops them.
            out += QChar::ReplacementCharacter;
        } else if (c >= 0x80) {
            // C1 controls have no pictures: their code in hexadecimal, between single
            // guillemets, marks that gateway replies hardly ever hold.
            static constexpr char16_t hex[] = u"0123456789ABCDEF";
            out += u'\u2039';
            out += QChar(hex[c >> 4]);
            out += QChar(hex[c & 0xF]);
            out += u'\u203A';
        } else {
            out += QChar(char16_t(0x2400 + c));
        }
    }
    out += text.sliced(runStart);
}

} // namespace gateway
