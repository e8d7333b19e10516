#include "imap/imapscreener.h"

#include <gtest/gtest.h>

namespace {
QString S(const char* s) { return QString::fromUtf8(s); }
} // namespace

TEST(ImapTakes, TheStateDecidesWhereItKnowsTheUidElseTheKeyword)
{
    const QStringList none;
    const QStringList keyworded{S("\\Seen"), S(kScreenedKeyword)};
    const QStringList otherCase{S("$velloryscreened")};
    const struct {
        std::optional<QString> mark;
        QStringList flags;
        bool rbl;
        bool takes;
    } cases[] = {
        {std::nullopt, none, true, true},              // new
        {std::nullopt, keyworded, true, false},        // screened before the state knew it
        {std::nullopt, otherCase, true, false},        // keywords match without regard to case
        {S("203.0.113.7 bl.test: listed"), none, true, false},
        {S("203.0.113.7 bl.test: listed"), keyworded, false, false},
        {QString(), keyworded, true, true},            // an empty mark is screened again while the check is on
        {QString(), none, false, false},               // ... and left while it is off
    };
    for (const auto& c : cases)
        EXPECT_EQ(ImapTakes(c.mark, c.flags, c.rbl), c.takes)
            << c.mark.value_or(S("(none)")).toStdString() << " / " << c.flags.join(S(" ")).toStdString() << " / " << c.rbl;
}
