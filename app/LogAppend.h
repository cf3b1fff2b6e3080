#pragma once

#include <QString>

class QPlainTextEdit;

namespace app {

// The text as the log shows it: CR LF, a lone CR and a lone LF each end a line; every other
// control character but tab shows as its Unicode control picture, so nothing is hidden; a C1
// control (U+0080 to U+009F), which has no picture, shows as its two hexadecimal digits between
// single guillemets: U+0085 as "‹85›".
// The noncharacters U+FDD0 and U+FDD1, which the text document reserves, show as U+FFFD.
QString visibleLogText(QStringView text);

// Adds text as one new line at the end of a log. If the log's last line is not finished
// (someone typed into it), the text starts on a new line. Costs the same however long the
// log is, and shows the log's end afterwards.
void appendLine(QPlainTextEdit &log, const QString &text);

} // namespace app
