#pragma once

#include <QString>
#include <QStringView>

namespace gateway {

// What becomes of CR and LF in shown text: line breaks (CR LF, a lone CR and a lone LF each end
// a line, as in the logs), or control pictures like every other control character (one event a
// line, as in the runner's transcript).
enum class LineEnds { Break, Picture };

// Appends text to out as the console shows what the gateway sends, hiding nothing: every
// control character but tab (and, with LineEnds::Break, CR and LF) shows as its Unicode control
// picture; a C1 control (U+0080 to U+009F), which has no picture, shows as its two hexadecimal
// digits between single guillemets (U+0085 as "‹85›"); the noncharacters U+FDD0 and U+FDD1,
// which Qt's text document reserves, show as U+FFFD.
void appendShown(QString &out, QStringView text, LineEnds lineEnds);
// Whether appendShown would append text unchanged.
bool shownAsIs(QStringView text, LineEnds lineEnds);

} // namespace gateway
