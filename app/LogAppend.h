#pragma once

#include <QString>

class QPlainTextEdit;

namespace app {

// Adds text as one new line at the end of a log. If the log's last line is not finished
// (someone typed into it), the text starts on a new line. Costs the same however long the
// log is, and shows the log's end within a frame.
//
// Nothing is hidden: CR LF, a lone CR and a lone LF each end a line; every other control
// character but tab shows as its Unicode control picture; a C1 control (U+0080 to U+009F),
// which has no picture, shows as its two hexadecimal digits between single guillemets (U+0085
// as "‹85›"); the noncharacters U+FDD0 and U+FDD1, which the text document reserves, show as
// U+FFFD.
void appendLine(QPlainTextEdit &log, const QString &text);

} // namespace app
