#pragma once

#include <QString>

namespace gateway {

// The system's text for an errno value, without trailing blanks, control characters and
// full stops, so that it reads well inside the messages below.
QString systemErrorText(int errnum);
QString trimmedErrorText(QString text);

// "Windows socket error: <text> (<code>), on API '<api>'": the wording users of the gateway
// tools know, kept as it is.
QString socketErrorMessage(const QString &text, int code, const QString &api);
QString socketErrorMessage(int errnum, const QString &api);

// "Asynchronous socket error <code>".
QString asyncSocketErrorMessage(int code);

} // namespace gateway
