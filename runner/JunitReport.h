#pragma once

#include "Transcript.h"

#include <QByteArray>
#include <QString>

namespace runner {

// A JUnit XML report of one run, for CI systems: one test suite, one test case per expect and
// one for the connection. The cases go to a temporary file beside the report as they are
// decided, so that a run of a million expects holds none of them; finish() completes the file
// and renames it over the report, so that a reader sees the whole report or none.
//
// Whatever the gateway sent, the file is UTF-8 and valid XML 1.0: control characters show as
// their pictures, and characters XML does not allow (U+FFFE, U+FFFF, lone surrogates) as
// \u{HHHH}.
class JunitReport
{
public:
    JunitReport() = default;
    ~JunitReport(); // removes the temporary file unless finished
    JunitReport(const JunitReport &) = delete;
    JunitReport &operator=(const JunitReport &) = delete;

    // Makes the temporary file. suiteName names the suite and the cases' class.
    WriteError open(const QString &path, const QString &suiteName);
    bool isOpen() const { return m_fd >= 0; }
    const QString &path() const { return m_path; }

    WriteError passed(const QString &name, double seconds);
    WriteError failed(const QString &name, double seconds, const QString &message);
    WriteError error(const QString &name, double seconds, const QString &message);
    WriteError skipped(const QString &name);
    // Writes the counts and the end, and renames the file over the report.
    WriteError finish(double seconds);

    // text as XML character data or an attribute value.
    static QString xmlText(QStringView text);

private:
    WriteError testCase(const QString &name, double seconds, const char *outcome, const QString &message);
    WriteError flush();

    QString m_path;
    QByteArray m_temporaryPath;
    QString m_suiteName;
    int m_fd = -1;
    QByteArray m_buffer;
    qint64 m_headerAt = 0; // where the suite's counts go, once they are known
    qint64 m_tests = 0;
    qint64 m_failures = 0;
    qint64 m_errors = 0;
    qint64 m_skipped = 0;
};

} // namespace runner
