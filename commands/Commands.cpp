#include "Commands.h"

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <string_view>

namespace commands {

namespace {

struct Definition
{
    Command command;
    // The command's name in scripts: kebab-case, one per command.
    std::string_view name;
    // Literal text with {N} for the number and {1}, {2} for the fields.
    std::string_view pattern;
    // What the fields hold, in the order the command reads them, for help texts.
    std::string_view fieldNames;
    // Set separately from the pattern: pt2262-send has {N} in its text and is still false here.
    bool showsNumber;
};

// The gateway matches these texts literally: every separator and fixed field matters,
// including the "10" that precedes the number in the curtain position read.
constexpr std::array definitions{
    Definition{Command::HostTest, "host-test", "HOST-TEST-START", "", false},
    Definition{Command::RadioLearn, "radio-learn", "RFSTUY_315M-STUDY-1", "", false},
    Definition{Command::RadioReplay, "radio-replay", "RFSTUY_315M-SEND-1", "", false},
    Definition{Command::Pt2262Send, "pt2262-send", "PT2262_315M-SEND-{N},33,{1}", "CODE", false},
    Definition{Command::Pt1527Send, "pt1527-send", "PT1527_315M-SEND-{N},33,{1}", "CODE", false},
    Definition{Command::ZigbeeNetworkWrite, "network-write", "ZIGBEE_CONFIG-WRITE-02,OI,{1}", "NETWORK", false},
    Definition{Command::ZigbeeNetworkSend, "network-send", "ZIGBEE_CONFIG-SEND-02", "", false},
    Definition{Command::LightRow1On, "light-row1-on", "ZIGBEE_LIGHT-SEND-{N},{1},1,1", "ADDRESS", true},
    Definition{Command::LightRow1Off, "light-row1-off", "ZIGBEE_LIGHT-SEND-{N},{1},1,0", "ADDRESS", true},
    Definition{Command::LightRow2On, "light-row2-on", "ZIGBEE_LIGHT-SEND-{N},{1},2,1", "ADDRESS", true},
    Definition{Command::LightRow2Off, "light-row2-off", "ZIGBEE_LIGHT-SEND-{N},{1},2,0", "ADDRESS", true},
    Definition{Command::LightRow3On, "light-row3-on", "ZIGBEE_LIGHT-SEND-{N},{1},3,1", "ADDRESS", true},
    Definition{Command::LightRow3Off, "light-row3-off", "ZIGBEE_LIGHT-SEND-{N},{1},3,0", "ADDRESS", true},
    Definition{Command::LightRead, "light-read", "ZIGBEE_LIGHT-READ-{N},{1}", "ADDRESS", true},
    Definition{Command::CurtainMove, "curtain-move", "ZIGBEE_CURTAIN-SEND-{N},{1},20,{2}", "ADDRESS TRAVEL", false},
    Definition{Command::CurtainRead, "curtain-read", "ZIGBEE_CURTAIN-READ-10{N},{1}", "ADDRESS", false},
    Definition{Command::DimmerSet, "dimmer-set", "ZIGBEE_DIMMER-SEND-{N},{1},{2}", "ADDRESS LEVEL", false},
    Definition{Command::DimmerRead, "dimmer-read", "ZIGBEE_DIMMER-READ-{N},{1}", "ADDRESS", false},
    Definition{Command::InfraredConfigure, "infrared-configure", "ZIGBEE_INFRARED-WRITE-1,{1},{2}", "ADDRESS VERIFICATION", false},
    Definition{Command::InfraredLearnKey, "infrared-learn-key", "ZIGBEE_INFRARED-STUDY-{N},{1},1,{2}", "ADDRESS VERIFICATION", false},
    Definition{Command::InfraredSendKey, "infrared-send-key", "ZIGBEE_INFRARED-SEND-{N},{1},1,{2}", "ADDRESS VERIFICATION", false},
};

// Compares each row's enum value with its position, because definition() uses the value as an
// index and a swapped pair would send another command's text.
constexpr bool tableInOrder()
{
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        if (std::size_t(definitions[i].command) != i)
            return false;
    }
    return true;
}
static_assert(tableInOrder(), "definitions must list the commands in the order of the enum");

// Counts which of {1} and {2} occur, not how often, and leaves {N} out because the number comes
// from the sequence. "{N},{1},20,{2}" gives 2.
constexpr int placeholders(std::string_view pattern)
{
    return int(pattern.find("{1}") != std::string_view::npos) + int(pattern.find("{2}") != std::string_view::npos);
}

// Counts spaces and adds one for text that is not empty, so names must be parted by exactly one
// space: "ADDRESS TRAVEL" gives 2 and "" gives 0.
constexpr int words(std::string_view text)
{
    int count = text.empty() ? 0 : 1;
    for (const char c : text)
        count += int(c == ' ');
    return count;
}

// A script names a command by its name alone, so no two may share one, and the help's field
// names must match what the command reads.
constexpr bool namesFitTheTable()
{
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        if (definitions[i].name.empty() || words(definitions[i].fieldNames) != placeholders(definitions[i].pattern))
            return false;
        // Starting after i compares each pair once and never a row with itself.
        for (std::size_t j = i + 1; j < definitions.size(); ++j) {
            if (definitions[i].name == definitions[j].name)
                return false;
        }
    }
    return true;
}
static_assert(namesFitTheTable(), "every command needs a name of its own and a field name for each field");

// A pattern cut at its placeholders, at compile time, so that composing only copies.
struct Piece
{
    std::string_view literal; // the text before the placeholder
    char key;                 // 'N', '1' or '2'; 0 after the last literal
};
// No pattern has more than three placeholders; one with more does not compile.
using Pieces = std::array<Piece, 4>;

constexpr Pieces cut(std::string_view pattern)
{
    Pieces pieces{};
    std::size_t count = 0;
    std::size_t at = 0;
    for (std::size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', at)) {
        pieces[count++] = {pattern.substr(at, open - at), pattern[open + 1]};
        at = open + 3;
    }
    pieces[count] = {pattern.substr(at), 0};
    return pieces;
}

constexpr auto patternPieces = [] {
    std::array<Pieces, definitions.size()> all{};
    for (std::size_t i = 0; i < definitions.size(); ++i)
        all[i] = cut(definitions[i].pattern);
    return all;
}();

// The pattern and the digits are ASCII: each byte is its character.
QChar *widen(std::string_view ascii, QChar *out)
{
    for (const char c : ascii)
        *out++ = QLatin1Char(c);
    return out;
}

// A field the command reads, or nothing when the caller gave too few.
QStringView fieldText(const QStringList &fields, char key)
{
    const qsizetype index = key - '1';
    return index < fields.size() ? QStringView(fields[index]) : QStringView();
}

QString fromLatin1(std::string_view text)
{
    // The length is passed along because a string_view need not end in a NUL.
    return QLatin1StringView(text.data(), qsizetype(text.size()));
}

const Definition &definition(Command command)
{
    // The reference points into the constant table and so stays valid for the whole run. A value
    // past the last row makes at() throw std::out_of_range.
    return definitions.at(std::size_t(command));
}

} // namespace

bool showsNumber(Command command)
{
    return definition(command).showsNumber;
}

int fieldCount(Command command)
{
    return placeholders(definition(command).pattern);
}

QList<Command> allCommands()
{
    QList<Command> all;
    for (const Definition &entry : definitions)
        all << entry.command;
    return all;
}

QString commandName(Command command)
{
    return fromLatin1(definition(command).name);
}

QStringList fieldNames(Command command)
{
    const QString names = fromLatin1(definition(command).fieldNames);
    // Splitting an empty string would give a list with one empty entry, which would disagree with
    // a fieldCount() of 0.
    return names.isEmpty() ? QStringList() : names.split(u' ');
}

std::optional<Command> commandNamed(QStringView name)
{
    // The comparison is case-sensitive, so "Light-Read" finds nothing. The first match is the only
    // one, since names are unique.
    for (const Definition &entry : definitions) {
        if (name == QLatin1StringView(entry.name.data(), qsizetype(entry.name.size())))
            return entry.command;
    }
    return std::nullopt;
}

QString compose(Command command, PacketSeq &seq, const QStringList &fields)
{
    QString text;
    compose(command, seq, fields, text);
    return text;
}

void compose(Command command, PacketSeq &seq, const QStringList &fields, QString &text)
{
    Q_ASSERT(fields.size() == fieldCount(command));
    const Pieces &pieces = patternPieces[std::size_t(command)];
    // The number first, so that the text is sized once, at its length.
    char digits[12];
    qsizetype digitCount = 0;
    qsizetype length = 0;
    for (const Piece &piece : pieces) {
        length += qsizetype(piece.literal.size());
        if (piece.key == 'N') {
            digitCount = std::to_chars(std::begin(digits), std::end(digits), seq.take()).ptr - digits;
            length += digitCount;
        } else if (piece.key) {
            length += fieldText(fields, piece.key).size();
        } else {
            break;
        }
    }
    text.resize(length);
    QChar *out = text.data();
    for (const Piece &piece : pieces) {
        out = widen(piece.literal, out);
        if (piece.key == 'N') {
            out = widen({digits, std::size_t(digitCount)}, out);
        } else if (piece.key) {
            const QStringView field = fieldText(fields, piece.key);
            out = std::copy(field.begin(), field.end(), out);
        } else {
            break;
        }
    }
}

} // namespace commands
