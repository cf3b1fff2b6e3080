/*
 * Streams test cases as XML into a temporary file and turns that file into the report at the end.
 * open() finds the target, makes the temporary file and writes a header with a blank gap; the
 * cases then gather in m_buffer, which goes out in blocks. finish() closes the XML, fills the gap
 * with the counts, and either renames the file or copies it into the target. A descriptor still
 * held in m_fd means the report is unfinished, and the destructor then cleans up.
 */
#include "JunitReport.h"

#include "link/WriteAll.h"

#include "link/Shown.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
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

WriteError writeAllAt(int fd, QByteArrayView bytes, off_t at)
{
    return {gateway::writeAll(fd, bytes, at).error};
}

QByteArray secondsText(double seconds)
{
    // A negative duration is written as zero; 1.5 becomes "1.500000".
    return QByteArray::number(qMax(0.0, seconds), 'f', 6);
}

QByteArray xml(QStringView text)
{
    return JunitReport::xmlText(text).toUtf8();
}

QByteArray folderOf(const QByteArray &path)
{
    // "report.xml" lies in ".", "/report.xml" in "/" and "out/report.xml" in "out".
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// The temporary file's name beside the report: the report's name and a suffix, the name cut
// (at a character's start) where the suffix would make it longer than a name can be.
QByteArray temporaryName(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    QByteArray name = path.mid(slash + 1);
    constexpr qsizetype suffix = 7; // ".XXXXXX"
    if (name.size() + suffix > NAME_MAX) {
        // With a NAME_MAX of 255 the cut starts at byte 248. Bytes of the form 10xxxxxx continue a
        // UTF-8 character, so the cut moves back to that character's first byte and drops it
        // whole.
        qsizetype cut = NAME_MAX - suffix;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.truncate(cut);
    }
    return path.left(slash + 1) + name + ".XXXXXX";
}

} // namespace

JunitReport::~JunitReport()
{
    // finish() gives up m_fd once it takes over the closing, so this runs for a report left
    // unfinished.
    if (m_fd >= 0) {
        ::close(m_fd);
        if (!m_temporaryPath.isEmpty())
            ::unlink(m_temporaryPath.constData());
    }
}

// The whole report, from the temporary file into the device, FIFO or output named.
WriteError JunitReport::writeInPlace()
{
    // Given up first: this method closes the descriptor on each way out, and the destructor must
    // not close it again.
    const int from = m_fd;
    m_fd = -1;
    // Appended: standard output that is a file holds the transcript before it.
    const int to = ::open(m_target.path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (to < 0) {
        const int error = errno;
        ::close(from);
        return {error};
    }
    WriteError error;
    QByteArray chunk(flushAt, Qt::Uninitialized);
    // Read by offset from zero, since writing the cases has left the file's own position
    // elsewhere.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(from, chunk.data(), size_t(chunk.size()), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = {errno};
            break;
        }
        if (n == 0)
            break;
        if ((error = writeAll(to, QByteArrayView(chunk.constData(), n))))
            break;
        at += n;
    }
    ::close(from);
    // Some devices report a failed write only on close. An earlier error is kept, as it is nearer
    // the cause.
    if (::close(to) != 0 && !error && errno != EINTR)
        error = {errno};
    return error;
}

QString JunitReport::xmlText(QStringView text)
{
    QString shown;
    shown.reserve(text.size());
    // Must come before the escaping: the loop below then only has to deal with markup, tabs and
    // surrogates or noncharacters.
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

ReportTarget JunitReport::locate(const QString &path)
{
    ReportTarget target;
    QByteArray p = QFile::encodeName(path);
    if (p.isEmpty()) {
        target.error = ENOENT;
        return target;
    }
    // Links are followed one by one, so that the report lands where the last one points, even
    // where that file does not exist yet; standard output's links lead into /proc.
    for (int links = 0;; ++links) {
        // Forty links may be followed; a chain that loops ends here instead of running on.
        if (links > 40) {
            target.error = ELOOP;
            return target;
        }
        struct stat status{};
        // Checked before lstat, which would show a link here: following it by its text could lead
        // to a name that is no path, such as "pipe:[123]". stat asks about the open file itself.
        if (p.startsWith("/proc/") || p.startsWith("/dev/fd/")) {
            target.path = p;
            target.inPlace = true;
            if (::stat(p.constData(), &status) != 0)
                target.error = errno;
            else if (S_ISDIR(status.st_mode))
                target.error = EISDIR;
            return target;
        }
        // lstat rather than stat: a link to a missing file must still be seen as a link and
        // followed.
        if (::lstat(p.constData(), &status) != 0) {
            if (errno != ENOENT) {
                target.error = errno;
                return target;
            }
            break; // a new report
        }
        if (S_ISLNK(status.st_mode)) {
            QByteArray link(PATH_MAX, Qt::Uninitialized);
            const ssize_t length = ::readlink(p.constData(), link.data(), size_t(link.size()));
            if (length < 0) {
                target.error = errno;
                return target;
            }
            link.truncate(length);
            // A relative link counts from the folder that holds it: "out/report.xml" pointing to
            // "latest.xml" leads to "out/latest.xml".
            p = link.startsWith('/') ? link : folderOf(p) + '/' + link;
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            target.error = EISDIR;
            return target;
        }
        // Written into where it stands, so the node itself must be writable; its folder does not
        // matter.
        if (!S_ISREG(status.st_mode)) {
            target.path = p;
            target.inPlace = true;
            if (::access(p.constData(), W_OK) != 0)
                target.error = errno;
            return target;
        }
        // Stays at -1 for a new report, which tells open() to use the umask instead.
        target.mode = int(status.st_mode & 07777);
        break;
    }
    // The folder takes the temporary file and the rename.
    const QByteArray folder = folderOf(p);
    struct stat status{};
    if (::stat(folder.constData(), &status) != 0)
        target.error = errno;
    else if (!S_ISDIR(status.st_mode))
        target.error = ENOTDIR;
    else if (::access(folder.constData(), W_OK | X_OK) != 0)
        target.error = errno;
    target.path = p;
    return target;
}

WriteError JunitReport::open(const QString &path, const QString &suiteName)
{
    m_path = path;
    m_suiteName = suiteName;
    m_target = locate(path);
    if (m_target.error)
        return {m_target.error};
    if (m_target.inPlace) {
        // Nameless from the start: nothing is left behind, whatever ends the run.
        m_temporaryPath.clear();
        // In the temporary folder, since a device's folder need not take new files and no rename
        // follows.
        QByteArray name = QFile::encodeName(QDir::tempPath()) + "/qm271d-run-report.XXXXXX";
        m_fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (m_fd < 0)
            return {errno};
        ::unlink(name.constData());
    } else {
        m_temporaryPath = temporaryName(m_target.path);
        m_fd = ::mkostemp(m_temporaryPath.data(), O_CLOEXEC);
        if (m_fd < 0)
            return {errno};
        // The report is read by others, as any file the user makes: mkostemp's 0600 is for
        // secrets. One that replaces another keeps the other's permissions.
        mode_t mode = mode_t(m_target.mode);
        if (m_target.mode < 0) {
            // The umask can only be read by setting it, so it is put back at once. A mask of 022
            // gives 0644.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        ::fchmod(m_fd, mode);
    }

    const QByteArray suite = xml(suiteName);
    m_buffer = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite name=\"" + suite + "\" timestamp=\""
               + QDateTime::currentDateTime().toString(Qt::ISODate).toLatin1() + '"';
    // The buffer is written from the file's start, so its size here is also the gap's offset in
    // the file. The testsuite tag stays open until after the blanks.
    m_headerAt = m_buffer.size();
    m_buffer += QByteArray(countsWidth, ' ') + ">\n";
    return flush();
}

WriteError JunitReport::flush()
{
    if (m_fd < 0 || m_buffer.isEmpty())
        return {};
    const WriteError error = writeAll(m_fd, m_buffer);
    // Cleared after a failed write too: those bytes are not tried again.
    m_buffer.clear();
    return error;
}

WriteError JunitReport::testCase(const QString &name, double seconds, const char *outcome, const QString &message)
{
    ++m_tests;
    m_buffer += "  <testcase classname=\"" + xml(m_suiteName) + "\" name=\"" + xml(name) + "\" time=\"" + secondsText(seconds)
                + '"';
    // A null outcome means passed. Otherwise outcome becomes the element's name, and a message
    // goes both into its attribute and its text.
    if (!outcome) {
        m_buffer += "/>\n";
    } else if (message.isEmpty()) {
        m_buffer += "><" + QByteArray(outcome) + "/></testcase>\n";
    } else {
        const QByteArray text = xml(message);
        m_buffer += "><" + QByteArray(outcome) + " message=\"" + text + "\">" + text + "</" + outcome + "></testcase>\n";
    }
    // A write error may thus show only at a later case or in finish(), not at the case whose bytes
    // were lost.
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
    // The end goes out before the counts are filled in, so that an error on the way leaves the gap
    // blank and the target untouched.
    m_buffer += "</testsuite>\n</testsuites>\n";
    if (const WriteError error = flush())
        return error;
    QByteArray counts = " tests=\"" + QByteArray::number(m_tests) + "\" failures=\"" + QByteArray::number(m_failures)
                        + "\" errors=\"" + QByteArray::number(m_errors) + "\" skipped=\"" + QByteArray::number(m_skipped)
                        + "\" time=\"" + secondsText(seconds) + '"';
    // Padded or cut to exactly the gap's width, so that the write can neither leave old bytes nor
    // run over the ">" that follows.
    counts = counts.leftJustified(countsWidth, ' ', true);
    if (const WriteError error = writeAllAt(m_fd, counts, off_t(m_headerAt)))
        return error;
    if (m_target.inPlace)
        return writeInPlace();
    // Whole on the disk before it replaces an older report.
    if (::fsync(m_fd) != 0 && errno != EINVAL)
        return {errno};
    const int fd = m_fd;
    m_fd = -1;
    // Both names lie in one folder, so the rename stays within a file system and replaces the old
    // report in one step.
    if (::close(fd) != 0 || ::rename(m_temporaryPath.constData(), m_target.path.constData()) != 0) {
        // Saved before unlink can change errno.
        const int error = errno;
        ::unlink(m_temporaryPath.constData());
        return {error};
    }
    return {};
}

} // namespace runner
