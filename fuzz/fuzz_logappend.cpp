// Appending any text to a log: nothing crashes, and every appended character is in the
// document, a line break as a line break, a control character as its picture and a C1 control
// as its code between single guillemets.
#include "LogView.h"

#include <QApplication>
#include <QTextDocument>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr QChar blockBreak = QChar::ParagraphSeparator;

// What one appended text adds to the document's raw text, written independently of the code.
QString expectedPiece(const QString &text)
{
    QString piece;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            continue; // the LF that follows ends the line
        if (c == u'\r' || c == u'\n' || c == QChar::ParagraphSeparator)
            piece += blockBreak;
        else if (c == 0x7F)
            piece += QChar(0x2421);
        else if (c == 0xFDD0 || c == 0xFDD1)
            piece += QChar::ReplacementCharacter;
        else if (c < 0x20 && c != u'\t')
            piece += QChar(0x2400 + c);
        else if (c >= 0x80 && c <= 0x9F)
            piece += QChar(0x2039) + QString::number(c, 16).toUpper() + QChar(0x203A);
        else
            piece += QChar(c);
    }
    return piece;
}

// One pane for every input: making a pane costs more than an input. Each input starts by
// replacing the pane's whole text with what the user typed.
app::LogView *log()
{
    static app::LogView *edit = [] {
        static int argc = 1;
        static char name[] = "fuzz_logappend";
        static char *argv[] = {name, nullptr};
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
        // Set up as the window's logs are.
        auto *pane = new app::LogView;
        pane->resize(364, 214);
        pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        pane->setUndoRedoEnabled(false);
        return pane;
    }();
    return edit;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    app::LogView &edit = *log();
    QString expected;
    // Texts are separated by a 0xFFFF unit; the first stands for what the user typed.
    QString all(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(all.data(), data, size_t(all.size()) * 2);
    const QStringList texts = all.split(QChar(0xFFFF));
    edit.setPlainText(texts.first());
    QString raw = edit.document()->toRawText();
    for (const QString &text : texts.mid(1)) {
        const bool lineOpen = !raw.isEmpty() && raw.back() != blockBreak;
        if (lineOpen)
            expected = raw + blockBreak + expectedPiece(text) + (text.isEmpty() ? QString(blockBreak) : QString());
        else
            expected = raw + expectedPiece(text) + blockBreak;
        edit.appendVisible(text);
        raw = edit.document()->toRawText();
        if (raw != expected)
            std::abort();
    }
    // Deliver what the appends posted, as the event loop would between two inputs. Left to pile
    // up, it makes every input look like a leak, and libFuzzer then scans the whole heap after
    // each one (30 inputs a second instead of over 1,000).
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
