#pragma once

class QTextBlock;
class QTextDocument;

namespace app {

// A line that has been shown keeps its layout (a text engine and its line data, about 350
// bytes) as long as the line exists: over a long run of short replies that is more than the
// lines themselves. Qt's public API frees a layout only with its line, so this, the one file
// that reaches into Qt's private text-document header, lets the layouts of lines out of view
// go; the document makes a layout again when a line is shown or edited. Built without that
// header (QM_USE_QT_PRIVATE=0) it does nothing and every line keeps its layout.
class LayoutRelease
{
public:
    // Whether this build can release layouts at all.
    static bool available();

    // Releases the layouts of the lines before keepFrom and from keepTo on, except the line
    // numbered keepLine (the cursor's, with any text an input method is composing there) and
    // lines too long for the usual line breaking, which keep the layout they were given. Lines
    // above the last keepFrom already let theirs go, so a log that follows its end pays for the
    // lines it moved past since, not for its whole length.
    void outside(QTextDocument &document, int keepFrom, int keepTo, int keepLine);
    // Lines laid out again (the text's width changed): from the first line on.
    void restart() { m_releasedUpTo = 0; }

    // Whether the document holds a layout for line, without making one as QTextBlock::layout()
    // would.
    static bool holdsLayout(const QTextBlock &line);

private:
    int m_releasedUpTo = 0; // lines above this one have let their layouts go
};

} // namespace app
