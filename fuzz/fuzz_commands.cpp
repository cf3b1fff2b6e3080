// Any field texts and any number: the command text is its literal format below, with the
// number and the field texts put in as given, nothing lost or added. The formats are written
// out here, apart from the command table, so that a change to the table shows.
#include "commands/Commands.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using commands::Command;

namespace {

// '#' stands for the packet number, '$1' and '$2' for the first and second field text.
const char *format(Command command)
{
    switch (command) {
    case Command::HostTest: return "HOST-TEST-START";
    case Command::RadioLearn: return "RFSTUY_315M-STUDY-1";
    case Command::RadioReplay: return "RFSTUY_315M-SEND-1";
    case Command::Pt2262Send: return "PT2262_315M-SEND-#,33,$1";
    case Command::Pt1527Send: return "PT1527_315M-SEND-#,33,$1";
    case Command::ZigbeeNetworkWrite: return "ZIGBEE_CONFIG-WRITE-02,OI,$1";
    case Command::ZigbeeNetworkSend: return "ZIGBEE_CONFIG-SEND-02";
    case Command::LightRow1On: return "ZIGBEE_LIGHT-SEND-#,$1,1,1";
    case Command::LightRow1Off: return "ZIGBEE_LIGHT-SEND-#,$1,1,0";
    case Command::LightRow2On: return "ZIGBEE_LIGHT-SEND-#,$1,2,1";
    case Command::LightRow2Off: return "ZIGBEE_LIGHT-SEND-#,$1,2,0";
    case Command::LightRow3On: return "ZIGBEE_LIGHT-SEND-#,$1,3,1";
    case Command::LightRow3Off: return "ZIGBEE_LIGHT-SEND-#,$1,3,0";
    case Command::LightRead: return "ZIGBEE_LIGHT-READ-#,$1";
    case Command::CurtainMove: return "ZIGBEE_CURTAIN-SEND-#,$1,20,$2";
    case Command::CurtainRead: return "ZIGBEE_CURTAIN-READ-10#,$1";
    case Command::DimmerSet: return "ZIGBEE_DIMMER-SEND-#,$1,$2";
    case Command::DimmerRead: return "ZIGBEE_DIMMER-READ-#,$1";
    case Command::InfraredConfigure: return "ZIGBEE_INFRARED-WRITE-1,$1,$2";
    case Command::InfraredLearnKey: return "ZIGBEE_INFRARED-STUDY-#,$1,1,$2";
    case Command::InfraredSendKey: return "ZIGBEE_INFRARED-SEND-#,$1,1,$2";
    }
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const auto command = Command(data[0] % (int(Command::InfraredSendKey) + 1));
    qint32 seq;
    std::memcpy(&seq, data + 1, sizeof seq);
    const QString rest = QString::fromUtf8(reinterpret_cast<const char *>(data + 5), qsizetype(size - 5));
    // A NUL byte splits the input into the two field texts.
    const qsizetype split = rest.indexOf(QChar(0));
    const QStringList given{rest.left(split < 0 ? rest.size() : split), split < 0 ? QString() : rest.mid(split + 1)};

    // One pass over the format, so that a '#' or '$' in a field text is never replaced again.
    const char *const pattern = format(command);
    QString expected;
    bool numbered = false;
    int fields = 0;
    for (const char *p = pattern; *p; ++p) {
        if (*p == '#') {
            expected += QString::number(seq);
            numbered = true;
        } else if (*p == '$') {
            const int index = *++p - '1';
            expected += given[index];
            fields = qMax(fields, index + 1);
        } else {
            expected += QLatin1Char(*p);
        }
    }
    if (commands::fieldCount(command) != fields)
        std::abort();

    commands::PacketSeq counter(seq);
    if (commands::compose(command, counter, given.mid(0, fields)) != expected)
        std::abort();
    if (counter.value() != qint32(quint32(seq) + (numbered ? 1u : 0u)))
        std::abort();
    return 0;
}
