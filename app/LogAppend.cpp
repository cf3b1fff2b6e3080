#include "LogAppend.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace app {

QString visibleLogText(QStringView text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'\r') {
            shown += u'\n';
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else if (c == u'\n' || c == u'\t') {
            shown += QChar(c);
        } else if (c < 0x20) {
            shown += QChar(char16_t(0x2400 + c));
        } else if (c == 0x7F) {
            shown += QChar(char16_t(0x2421));
        } else if (c == 0xFDD0 || c == 0xFDD1) {
            // The text document takes these two noncharacters for frame marks and drops them.
            shown += QChar::ReplacementCharacter;
        } else {
            shown += QChar(c);
        }
    }
    return shown;
}

void appendLine(QPlainTextEdit &log, QStringView text)
{
    QTextDocument &document = *log.document();
    // The last block is empty exactly when the log is empty or ends with a line break.
    const bool lineOpen = document.lastBlock().length() > 1;

    QString piece = visibleLogText(text);
    if (lineOpen) {
        piece.prepend(u'\n');
        if (text.isEmpty())
            piece += u'\n';
    } else {
        piece += u'\n';
    }

    QTextCursor end(&document);
    end.movePosition(QTextCursor::End);
    end.insertText(piece);

    QScrollBar &bar = *log.verticalScrollBar();
    bar.setValue(bar.maximum());
}

} // namespace app
