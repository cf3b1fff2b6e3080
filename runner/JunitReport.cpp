/*
 * Streams a test report to a temporary file through a memory buffer and puts it in place by
 * renaming. Opening leaves a blank field in the suite's start tag; each case adds to the counters
 * and the buffer, which goes to disk in batches; finishing writes the closing tags, fills the
 * field and renames. The calls must come in that order, and m_fd tells whether a temporary file is
 * still open.
 */
#include "JunitReport.h"

#include "link/WriteAll.h"

#include "link/Shown.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace runner {

namespace {

using namespace Qt::StringLiterals;

// Room for the suite's counts, written over blanks once the run has ended: the cases stream
// to the file before them.
constexpr qsizetype countsWidth = 160;
constexpr qsizetype flushAt = 64 * 1024;

// Writes at a fixed offset without moving the file position, which lets the header be filled in
// after the cases.
WriteError writeAllAt(int fd, QByteArrayView bytes, off_t at)
{
    return {gateway::writeAll(fd, bytes, at).error};
}

// A negative duration becomes 0.000000; 1.5 becomes 1.500000.
QByteArray secondsText(double seconds)
{
    return QByteArray::number(qMax(0.0, seconds), 'f', 6);
}

QByteArray xml(QStringView text)
{
    return JunitReport::xmlText(text).toUtf8();
}

} // namespace

// An open descriptor here means the run did not finish, so the partial file goes and an older
// report stays.
JunitReport::~JunitReport()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_temporaryPath.constData());
    }
}

// Works in two passes: control characters first become visible characters, then markup is escaped
// and what XML forbids is spelt out. The result serves both as an attribute and as element text.
QString JunitReport::xmlText(QStringView text)
{
    QString shown;
    shown.reserve(text.size());
    gateway::appendShown(shown, text, gateway::LineEnds::Picture);
    QString out;
    out.reserve(shown.size());
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const char16_t c = shown[i].unicode();
        switch (c) {
        case u'&':
            out += u"&amp;";
            continue;
        case u'<':
            out += u"&lt;";
            continue;
        case u'>':
            out += u"&gt;";
            continue;
        case u'"':
            out += u"&quot;";
            continue;
        case u'\t':
            // A tab in an attribute would read back as a blank.
            out += u"&#9;";
            continue;
        default:
            break;
        }
        // A valid surrogate pair is copied whole, so that the next test sees lone surrogates only.
        if (QChar::isHighSurrogate(c) && i + 1 < shown.size() && QChar::isLowSurrogate(shown[i + 1].unicode())) {
            out += shown[i];
            out += shown[++i];
            continue;
        }
        if (QChar::isSurrogate(c) || c == 0xFFFE || c == 0xFFFF) {
            out += u"\\u{"_s + QString::number(c, 16).toUpper().rightJustified(4, u'0') + u'}';
            continue;
        }
        out += QChar(c);
    }
    return out;
}

WriteError JunitReport::open(const QString &path, const QString &suiteName)
{
    m_path = path;
    m_suiteName = suiteName;
    // The temporary file sits in the report's own directory, since rename cannot cross file
    // systems. mkostemp replaces the six X's in place, so m_temporaryPath then holds the real
    // name.
    m_temporaryPath = QFile::encodeName(path) + ".XXXXXX";
    m_fd = ::mkostemp(m_temporaryPath.data(), O_CLOEXEC);
    if (m_fd < 0)
        return {errno};
    // The report is read by others, as any file the user makes: mkostemp's 0600 is for secrets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(m_fd, 0666 & ~mask);

    const QByteArray suite = xml(suiteName);
    m_buffer = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite name=\"" + suite + "\" timestamp=\""
               + QDateTime::currentDateTime().toString(Qt::ISODate).toLatin1() + '"';
    // The offset is counted in encoded bytes and equals the file position because nothing has been
    // flushed yet.
    m_headerAt = m_buffer.size();
    m_buffer += QByteArray(countsWidth, ' ') + ">\n";
    return flush();
}

WriteError JunitReport::flush()
{
    // With nothing to write, or no file, this succeeds without a system call.
    if (m_fd < 0 || m_buffer.isEmpty())
        return {};
    const WriteError error = writeAll(m_fd, m_buffer);
    m_buffer.clear();
    return error;
}

WriteError JunitReport::testCase(const QString &name, double seconds, const char *outcome, const QString &message)
{
    // Every kind of case passes through here, so the total also includes failures, errors and
    // skipped cases. A null outcome means passed; otherwise it is the name of the child element.
    ++m_tests;
    m_buffer += "  <testcase classname=\"" + xml(m_suiteName) + "\" name=\"" + xml(name) + "\" time=\"" + secondsText(seconds)
                + '"';
    if (!outcome) {
        m_buffer += "/>\n";
    } else if (message.isEmpty()) {
        m_buffer += "><" + QByteArray(outcome) + "/></testcase>\n";
    } else {
        const QByteArray text = xml(message);
        m_buffer += "><" + QByteArray(outcome) + " message=\"" + text + "\">" + text + "</" + outcome + "></testcase>\n";
    }
    // Success may mean only that the case is in the buffer: a write error can surface at a later
    // case or in finish.
    return m_buffer.size() >= flushAt ? flush() : WriteError{};
}

WriteError JunitReport::passed(const QString &name, double seconds)
{
    return testCase(name, seconds, nullptr, {});
}

WriteError JunitReport::failed(const QString &name, double seconds, const QString &message)
{
    ++m_failures;
    return testCase(name, seconds, "failure", message);
}

WriteError JunitReport::error(const QString &name, double seconds, const QString &message)
{
    ++m_errors;
    return testCase(name, seconds, "error", message);
}

WriteError JunitReport::skipped(const QString &name)
{
    ++m_skipped;
    return testCase(name, 0, "skipped", {});
}

WriteError JunitReport::finish(double seconds)
{
    m_buffer += "</testsuite>\n</testsuites>\n";
    // The cases must be written before the counts, so an early return leaves the temporary file
    // for the destructor to remove.
    if (const WriteError error = flush())
        return error;
    QByteArray counts = " tests=\"" + QByteArray::number(m_tests) + "\" failures=\"" + QByteArray::number(m_failures)
                        + "\" errors=\"" + QByteArray::number(m_errors) + "\" skipped=\"" + QByteArray::number(m_skipped)
                        + "\" time=\"" + secondsText(seconds) + '"';
    // Padding to exactly countsWidth makes the field end just before the ">" that open wrote; the
    // blanks left over are legal inside a tag.
    counts = counts.leftJustified(countsWidth, ' ', true);
    if (const WriteError error = writeAllAt(m_fd, counts, off_t(m_headerAt)))
        return error;
    // Whole on the disk before it replaces an older report.
    if (::fsync(m_fd) != 0 && errno != EINVAL)
        return {errno};
    const int fd = m_fd;
    // Cleared before close, so that the destructor neither closes the descriptor again nor unlinks
    // a path that was renamed.
    m_fd = -1;
    if (::close(fd) != 0 || ::rename(m_temporaryPath.constData(), QFile::encodeName(m_path).constData()) != 0) {
        // Saved first, because unlink may change errno.
        const int error = errno;
        ::unlink(m_temporaryPath.constData());
        return {error};
    }
    return {};
}

} // namespace runner
