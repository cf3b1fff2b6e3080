#pragma once

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <variant>

namespace gateway {
class Codec;
}

namespace sim {

// A reply's text: literal bytes, and in the reply of a pattern rule the pattern's groups ($1).
struct ReplyText
{
    // Literal bytes, or the number of a group of the rule's pattern ($0 the whole match).
    QList<std::variant<QByteArray, int>> parts;

    bool literalOnly() const { return parts.size() <= 1 && (parts.isEmpty() || parts.front().index() == 0); }
    QByteArray literal() const { return parts.isEmpty() ? QByteArray() : std::get<QByteArray>(parts.front()); }
};

struct Step
{
    enum Kind { Reply, Flood, Close, Reset };
    Kind kind = Reply;
    int afterMs = 0; // from the end of the step before, or from the match
    ReplyText text;
    int pieceBytes = 0; // 0: the reply in one piece
    int pieceEveryMs = 0;
    qint64 floodCount = 0;
    bool floodLines = false; // lines, or bytes
};

struct Rule
{
    enum Kind { Exact, Prefix, Pattern, Connect, Every, Otherwise };
    int line = 0;
    Kind kind = Exact;
    QByteArray text;    // Exact, Prefix: the bytes
    QString pattern;    // Pattern, as written between the slashes (\/ is a slash)
    QRegularExpression regex; // anchored at both ends
    int everyMs = 0;
    bool silent = false; // the bytes are taken, nothing answers
    QList<Step> steps;
    // Rules with the same match answer its first, second, ... time; past the last the last again.
    int group = -1;
    int indexInGroup = 0;
};

struct Rules
{
    QList<Rule> rules;
    int groups = 0;
    // "FILE:LINE: what is wrong" or "FILE: what is wrong"; then rules is empty.
    QString error;
};

// With the script's bounds, what a rules file may hold.
inline constexpr int maxRules = 100'000;
// A client is dropped when more than this waits unread in either direction.
inline constexpr qsizetype maxClientBacklog = 1024 * 1024;
inline constexpr qint64 maxFlood = 1'000'000'000;
inline constexpr int maxPieceBytes = 1024 * 1024;

// Reads a rules file, its texts in codec's set as the client's bytes are.
Rules parseRules(QByteArrayView source, const gateway::Codec &codec, const QString &fileName);

// One rule as a line that parseRules reads back the same: what --from prints.
QString writeRule(const Rule &rule, const gateway::Codec &codec);
// bytes as a double-quoted text of the rules' language, in codec's set.
QString quotedText(QByteArrayView bytes, const gateway::Codec &codec);

} // namespace sim
