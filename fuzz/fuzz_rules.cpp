// Any bytes as a rules file: the parser either names what is wrong and gives no rules, or gives
// rules that, written out again as --from writes them, read back the same.
#include "sim/Rules.h"

#include "link/Codec.h"

#include <cstdint>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

// Calls abort itself rather than assert, so the checks still run in a build with NDEBUG, and
// libFuzzer takes the abort as a crash and keeps the input.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool sameSteps(const sim::Step &a, const sim::Step &b)
{
    return a.kind == b.kind && a.afterMs == b.afterMs && a.text.parts == b.text.parts && a.pieceBytes == b.pieceBytes
           && a.pieceEveryMs == b.pieceEveryMs && a.floodCount == b.floodCount && a.floodLines == b.floodLines;
}

// The line number is left out, because the rewritten text holds only the rules and may number them
// differently. The compiled regex is left out too: its source, pattern, is compared. The step
// counts must match before the loop may index b.steps with a's range.
bool sameRules(const sim::Rule &a, const sim::Rule &b)
{
    if (a.kind != b.kind || a.text != b.text || a.pattern != b.pattern || a.everyMs != b.everyMs
        || a.silent != b.silent || a.group != b.group || a.indexInGroup != b.indexInGroup
        || a.steps.size() != b.steps.size())
        return false;
    for (qsizetype i = 0; i < a.steps.size(); ++i) {
        if (!sameSteps(a.steps[i], b.steps[i]))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView source(reinterpret_cast<const char *>(data), qsizetype(size));
    const gateway::Codec utf8("UTF-8");
    const sim::Rules rules = sim::parseRules(source, utf8, u"f"_s);
    // Refusing the input is a valid outcome, so the run ends here without a crash. The message
    // must open with the name passed to the parser.
    if (!rules.error.isEmpty()) {
        check(rules.rules.isEmpty());
        check(rules.error.startsWith(u"f:"_s));
        return 0;
    }
    // Input without a single rule, such as an empty file, has to come back as an error.
    check(!rules.rules.isEmpty());
    int lastLine = 0;
    QString written;
    for (const sim::Rule &rule : rules.rules) {
        // Strictly rising from 0: numbers start at 1 or above, and two rules on one line would
        // abort.
        check(rule.line > lastLine);
        lastLine = rule.line;
        check(rule.silent == rule.steps.isEmpty());
        if (rule.kind == sim::Rule::Exact || rule.kind == sim::Rule::Prefix)
            check(!rule.text.isEmpty());
        if (rule.kind == sim::Rule::Pattern)
            check(rule.regex.isValid());
        for (qsizetype i = 0; i < rule.steps.size(); ++i) {
            const sim::Step &step = rule.steps[i];
            // 86400000 ms is 24 hours, and that value itself is still accepted.
            check(step.afterMs >= 0 && step.afterMs <= 86400000);
            // Nothing follows the end of a connection.
            if (step.kind == sim::Step::Close || step.kind == sim::Step::Reset)
                check(i == rule.steps.size() - 1);
        }
        written += sim::writeRule(rule, utf8) + u'\n';
    }
    const sim::Rules again = sim::parseRules(written.toUtf8(), utf8, u"f"_s);
    check(again.error.isEmpty());
    // Checked before the loop, which indexes both lists by the first one's size.
    check(again.rules.size() == rules.rules.size());
    for (qsizetype i = 0; i < rules.rules.size(); ++i)
        check(sameRules(rules.rules[i], again.rules[i]));
    return 0;
}
