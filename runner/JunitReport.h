#pragma once

#include "Transcript.h"

#include <QByteArray>
#include <QString>

namespace runner {

// Where a report goes, found before anything connects.
struct ReportTarget
{
    QByteArray path;      // the file the report becomes (links followed), or the node written into
    bool inPlace = false; // not a regular file (a device, a FIFO, standard output): written into
    int mode = -1;        // an existing report's permission bits, which the new one keeps
    int error = 0;        // why no report can go there: a folder, no folder to hold it, no access
};

// A JUnit XML report of one run, for CI systems: one test suite, one test case per expect and
// one for the connection. The cases go to a temporary file as they are decided, so that a run
// of a million expects holds none of them. For a regular file (or a new one) the temporary file
// lies beside the report and finish() renames it over the report, so that a reader sees the
// whole report or none; anything else (/dev/null, a FIFO, /dev/stdout) is never renamed over:
// finish() writes the whole report into it.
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

    static ReportTarget locate(const QString &path);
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
    WriteError writeInPlace();

    QString m_path;
    ReportTarget m_target;
    QByteArray m_temporaryPath; // empty when the temporary file has no name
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
