#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace gateway {
class Codec;
}

namespace runner {

// What a runner script and a rules file of the stand-in share: how the file is read and cut
// into lines, the escapes, the quoting, the durations and the form of an error.

// The most either file may hold: far beyond anything a person writes or a generator needs, and
// small enough that /dev/zero or an endless pipe ends in an error, not in exhausted memory.
inline constexpr qsizetype maxSourceBytes = 32 * 1024 * 1024;
inline constexpr int longestDurationMs = 24 * 60 * 60 * 1000;

// The name diagnostics give a file: "<stdin>" for "-".
QString sourceName(const QString &path);

struct SourceRead
{
    QByteArray bytes;
    // "cannot read PATH: reason", which a program gives its own prefix, or in the form of the
    // file's other errors "NAME: longer than ...".
    QString error;
    bool cannotRead = false;
};

// Reads a whole file, or standard input for "-", but never more than maxSourceBytes: a larger
// one is an error that names the bound, found after reading one byte beyond it.
SourceRead readSource(const QString &path, QStringView kind);

// "NAME: longer than 33554432 bytes (32 MiB), the most a KIND may hold".
QString tooLongError(const QString &name, QStringView kind);

// "FILE:LINE: what".
QString lineError(const QString &fileName, int line, QStringView what);

// Calls take for each line that holds more than blanks and is no comment (its first non-blank
// character '#'), with the line's number from 1 and its text from the first non-blank, without
// the line end (LF or CR LF). A leading UTF-8 byte-order mark is skipped. A NUL byte, or bytes
// that are no text in codec's set, are the line's error. take returns what is wrong with its
// line, or an empty text. Returns the first error as "FILE:LINE: what", or an empty text.
// firstLine: the number of source's first line, for lines read one at a time as they come.
QString forEachLine(QByteArrayView source, const gateway::Codec &codec, const QString &fileName,
                    const std::function<QString(int line, QStringView content)> &take, int firstLine = 1);

bool isBlank(QChar c);
QStringView skipBlanks(QStringView text);

// "200ms", "1.5s": the milliseconds, or -1 when the text is no duration (plain digits, whole
// milliseconds, at most three decimals of a second, at most a day).
int parseDuration(QStringView text);

// A text with its escapes worked out: \r \n \t \\ \" and \xHH. With wire, the bytes to send
// (plain text in wire's set, \xHH one byte whatever the set); without, text to compare, where
// only \x00 to \x7F stand for one character in every set.
struct Unescaped
{
    QByteArray bytes;
    QString text;
    QString error;
};
Unescaped unescape(QStringView text, const gateway::Codec *wire);

// Splits at blanks; an argument in double quotes may hold blanks, be empty, and has a
// backslash before a quote or a backslash inside. Returns nothing and sets error when the quoting is wrong.
std::optional<QStringList> splitArguments(QStringView text, QString &error);

// Where a double-quoted text that starts at text[0] ends: the index of its closing quote, with
// any backslash pair skipped inside; -1 when it has none.
qsizetype closingQuote(QStringView text);

} // namespace runner
