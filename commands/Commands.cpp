#include "Commands.h"

#include <QtGlobal>

#include <array>
#include <string_view>

namespace commands {

namespace {

struct Definition
{
    Command command;
    // Literal text with {N} for the number and {1}, {2} for the fields.
    std::string_view pattern;
    bool showsNumber;
};

// The gateway matches these texts literally: every separator and fixed field matters,
// including the "10" that precedes the number in the curtain position read.
constexpr std::array definitions{
    Definition{Command::HostTest, "HOST-TEST-START", false},
    Definition{Command::RadioLearn, "RFSTUY_315M-STUDY-1", false},
    Definition{Command::RadioReplay, "RFSTUY_315M-SEND-1", false},
    Definition{Command::Pt2262Send, "PT2262_315M-SEND-{N},33,{1}", false},
    Definition{Command::Pt1527Send, "PT1527_315M-SEND-{N},33,{1}", false},
    Definition{Command::ZigbeeNetworkWrite, "ZIGBEE_CONFIG-WRITE-02,OI,{1}", false},
    Definition{Command::ZigbeeNetworkSend, "ZIGBEE_CONFIG-SEND-02", false},
    Definition{Command::LightRow1On, "ZIGBEE_LIGHT-SEND-{N},{1},1,1", true},
    Definition{Command::LightRow1Off, "ZIGBEE_LIGHT-SEND-{N},{1},1,0", true},
    Definition{Command::LightRow2On, "ZIGBEE_LIGHT-SEND-{N},{1},2,1", true},
    Definition{Command::LightRow2Off, "ZIGBEE_LIGHT-SEND-{N},{1},2,0", true},
    Definition{Command::LightRow3On, "ZIGBEE_LIGHT-SEND-{N},{1},3,1", true},
    Definition{Command::LightRow3Off, "ZIGBEE_LIGHT-SEND-{N},{1},3,0", true},
    Definition{Command::LightRead, "ZIGBEE_LIGHT-READ-{N},{1}", true},
    Definition{Command::CurtainMove, "ZIGBEE_CURTAIN-SEND-{N},{1},20,{2}", false},
    Definition{Command::CurtainRead, "ZIGBEE_CURTAIN-READ-10{N},{1}", false},
    Definition{Command::DimmerSet, "ZIGBEE_DIMMER-SEND-{N},{1},{2}", false},
    Definition{Command::DimmerRead, "ZIGBEE_DIMMER-READ-{N},{1}", false},
    Definition{Command::InfraredConfigure, "ZIGBEE_INFRARED-WRITE-1,{1},{2}", false},
    Definition{Command::InfraredLearnKey, "ZIGBEE_INFRARED-STUDY-{N},{1},1,{2}", false},
    Definition{Command::InfraredSendKey, "ZIGBEE_INFRARED-SEND-{N},{1},1,{2}", false},
};

constexpr bool tableInOrder()
{
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        if (std::size_t(definitions[i].command) != i)
            return false;
    }
    return true;
}
static_assert(tableInOrder(), "definitions must list the commands in the order of the enum");

const Definition &definition(Command command)
{
    return definitions.at(std::size_t(command));
}

} // namespace

bool isNumbered(Command command)
{
    return definition(command).pattern.find("{N}") != std::string_view::npos;
}

bool showsNumber(Command command)
{
    return definition(command).showsNumber;
}

int fieldCount(Command command)
{
    const std::string_view pattern = definition(command).pattern;
    return int(pattern.find("{1}") != std::string_view::npos) + int(pattern.find("{2}") != std::string_view::npos);
}

QString compose(Command command, PacketSeq &seq, const QStringList &fields)
{
    Q_ASSERT(fields.size() == fieldCount(command));
    const std::string_view pattern = definition(command).pattern;
    QString text;
    std::size_t at = 0;
    while (at < pattern.size()) {
        const std::size_t open = pattern.find('{', at);
        const std::string_view literal = pattern.substr(at, open - at);
        text += QLatin1StringView(literal.data(), qsizetype(literal.size()));
        if (open == std::string_view::npos)
            break;
        const char key = pattern[open + 1];
        if (key == 'N')
            text += QString::number(seq.take());
        else
            text += fields.value(key - '1');
        at = open + 3;
    }
    return text;
}

} // namespace commands
