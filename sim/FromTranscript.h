#pragma once

#include <QByteArrayView>
#include <QString>

namespace gateway {
class Codec;
}

namespace sim {

struct Converted
{
    QString rules;
    QString error; // "FILE:LINE: what is wrong"
};

// A rules file from a transcript that qm271d-run wrote in codec's set: each text sent becomes
// an on rule whose replies are what arrived after it, with their delays; what arrived before
// anything was sent becomes on connect.
Converted rulesFromTranscript(QByteArrayView source, const gateway::Codec &codec, const QString &fileName);

// A transcript's text as it was, from its shown form: control pictures, or the escapes of a set
// without them.
QString unshown(QStringView shown, bool escapes);

} // namespace sim
