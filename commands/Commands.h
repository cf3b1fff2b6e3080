#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace commands {

// The packet sequence number that numbers most commands: one per program, starting at 1.
class PacketSeq
{
public:
    explicit PacketSeq(qint32 value = 1) : m_value(value) {}
    qint32 value() const { return m_value; }
    // Takes the current number and advances by one; after 2147483647 comes -2147483648.
    qint32 take()
    {
        const qint32 number = m_value;
        m_value = qint32(quint32(m_value) + 1u);
        return number;
    }

private:
    qint32 m_value;
};

// Every command text the gateway understands, as sent by the console's buttons.
enum class Command {
    HostTest,
    RadioLearn,
    RadioReplay,
    Pt2262Send,
    Pt1527Send,
    ZigbeeNetworkWrite,
    ZigbeeNetworkSend,
    LightRow1On,
    LightRow1Off,
    LightRow2On,
    LightRow2Off,
    LightRow3On,
    LightRow3Off,
    LightRead,
    CurtainMove,
    CurtainRead,
    DimmerSet,
    DimmerRead,
    InfraredConfigure,
    InfraredLearnKey,
    InfraredSendKey,
};

// Whether the command shows its number in the status bar (the light rows).
bool showsNumber(Command command);
// How many field texts the command reads.
int fieldCount(Command command);

// Every command, in the order of the enum.
QList<Command> allCommands();
// The command's name in a script, in kebab-case ("light-row1-on"); each command has its own.
QString commandName(Command command);
// What each field holds ("ADDRESS", "TRAVEL"), in the order the command reads them.
QStringList fieldNames(Command command);
// The command with this name, if any; names are matched exactly.
std::optional<Command> commandNamed(QStringView name);

// Builds the command text from the field texts, in the order the command reads them, taking
// a number from seq if the command is numbered. Fields go in exactly as given.
QString compose(Command command, PacketSeq &seq, const QStringList &fields = {});
// The same, written over text: a caller that sends many commands keeps one text's storage
// instead of allocating one a command. text must not be one of fields.
void compose(Command command, PacketSeq &seq, const QStringList &fields, QString &text);

} // namespace commands
