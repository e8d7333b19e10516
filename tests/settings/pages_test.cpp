/*
 * Drives the options pages through their own controls and handlers and compares the outcome with
 * the settings file. The Sheet fixture joins three pages on one tab sheet and imitates Apply,
 * while Reopened makes a single page afresh and so stands in for a restart. Pages read the file
 * when they are made, so each test writes its settings first, then opens the page, and closes or
 * reopens it to see what was kept. Two tests also start a local DNS server, so that real lookups
 * run against zones whose answers are known.
 */
#include "controls/simplecombobox.h"
#include "controls/urllabel.h"
#include "settings/dlgabout.h"
#include "settings/dlgmail.h"
#include "settings/dlgmsg.h"
#include "settings/dlgoption.h"
#include "settings/dlgrbl.h"
#include "settings/zonename.h"
#include "settings/zonetest.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "support/dnsmasq.h"
#include "settings/mailcharsets.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include <memory>

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

// What a key holds, or "<absent>" when it is not in the file.
QString Stored(const char* section, const char* key)
{
    // ReadSettingText falls back to the default only for a missing key, so this marker tells a key
    // that was never written from one stored empty, which comes back as an empty string.
    return ReadSettingText(S(section), S(key), S("<absent>"));
}

// The main window's sheet: the three pages in their order, shown as at start.
struct Sheet {
    // The member initialisers below run before this body, so the pages exist when AddPage gets
    // them. The order of the calls fixes the tab indexes the tests use: 0 general, 1 RBL, 2
    // message. Showing the sheet creates the controls of the current page alone.
    Sheet()
    {
        sheet.AddPage(general);
        sheet.AddPage(rbl);
        sheet.AddPage(msg);
        sheet.show();
    }
    // Apply, in its order.
    void Apply()
    {
        // Saves whether or not a page was ever shown; a page without a window has to leave the
        // file untouched by itself.
        rbl->SaveSettings();
        general->SaveSettings();
        msg->SaveSettings();
    }
    CDlgOption sheet;
    CDlgAbout* general = new CDlgAbout;
    CDlgRBL* rbl = new CDlgRBL;
    CDlgMsg* msg = new CDlgMsg;
};

// A page as the next start of the program shows it.
template <class Page>
std::unique_ptr<Page> Reopened()
{
    // Outside a sheet nothing shows the page, so its controls have to be made by hand before a
    // test touches them. What the page displays is the file as it stands at this call.
    auto page = std::make_unique<Page>();
    page->EnsureCreated();
    return page;
}

// Collects the first-column text of the top-level rows in the given check state, in row order and
// with duplicates kept.
QStringList RowNames(const QTreeWidget* list, Qt::CheckState state)
{
    QStringList names;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->checkState(0) == state)
            names << list->topLevelItem(i)->text(0);
    return names;
}

// The check box sits in column 0. The row has to exist, since the item is used without a test for
// null.
void Tick(QTreeWidget* list, int row, bool ticked)
{
    list->topLevelItem(row)->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
}

} // namespace

// The whole test depends on starting without a file: only then does each value shown come from a
// default and not from a leftover.
TEST(OptionsSheet, NoSettingsFileShowsTheDefaultsOnEveryPage)
{
    ASSERT_FALSE(QFile::exists(SettingsPath()));
    Sheet s;
    ASSERT_EQ(s.sheet.count(), 3);
    EXPECT_EQ(s.sheet.tabText(0), S("General"));
    EXPECT_EQ(s.sheet.tabText(1), S("RBL Options"));
    EXPECT_EQ(s.sheet.tabText(2), S("Message"));
    EXPECT_EQ(s.sheet.currentIndex(), 0);

    EXPECT_FALSE(s.general->AutoRunBox()->isChecked());
    EXPECT_FALSE(s.general->AutoHideBox()->isChecked());
    EXPECT_EQ(s.general->Link()->Url(), S("https://vellory.example.org/"));

    // The RBL page has no controls until its tab is selected, so this switch must come before its
    // boxes are read. The same holds for the message page below.
    s.sheet.setCurrentIndex(1);
    ASSERT_TRUE(s.rbl->HasWindow());
    EXPECT_TRUE(s.rbl->EnabledBox()->isChecked());
    EXPECT_EQ(s.rbl->ServerCombo()->Entries(), SplitSettingList(S(Settings::kDefaultServerList)));
    EXPECT_EQ(s.rbl->ServerCombo()->Entries().size(), 9);
    // Filling the list must not select or copy an entry: the field starts empty although nine
    // zones are listed.
    EXPECT_EQ(s.rbl->ServerCombo()->EditText(), QString());

    s.sheet.setCurrentIndex(2);
    ASSERT_TRUE(s.msg->HasWindow());
    EXPECT_TRUE(s.msg->NotifyBox()->isChecked());
    EXPECT_EQ(s.msg->FormatEdit()->toPlainText(), S("New message [%Subject%] from %MailFrom%. (%Charset%)"));
    EXPECT_FALSE(s.msg->BlockLangBox()->isChecked());
    // One row for each charset in the table and none ticked, as no blocked names are stored.
    EXPECT_EQ(s.msg->CharsetList()->topLevelItemCount(), LoadMailCharsets().size());
    EXPECT_TRUE(RowNames(s.msg->CharsetList(), Qt::Checked).isEmpty());
    // Showing pages reads; it never writes.
    EXPECT_FALSE(QFile::exists(SettingsPath()));
}

// A page is built once, on its first showing. Were it rebuilt from the file at a later tab switch,
// the edits made here would vanish, because none of them has been applied.
TEST(OptionsSheet, PagesAreMadeWhenFirstShownAndKeepEditsAcrossTabSwitches)
{
    Sheet s;
    EXPECT_TRUE(s.general->HasWindow());
    EXPECT_FALSE(s.rbl->HasWindow());
    EXPECT_FALSE(s.msg->HasWindow());

    s.general->AutoHideBox()->setChecked(true);
    s.sheet.setCurrentIndex(1);
    s.rbl->EnabledBox()->setChecked(false);
    s.rbl->ServerCombo()->SetEditText(S("bl.example.net"));
    s.rbl->OnAdd();
    // Showing the RBL page must not create the message page along with it.
    EXPECT_FALSE(s.msg->HasWindow());
    s.sheet.setCurrentIndex(2);
    s.msg->FormatEdit()->setPlainText(S("edited"));
    Tick(s.msg->CharsetList(), 3, true);

    // Leaves and revisits every tab, ending on the first, so each edited page is hidden at least
    // once before its state is checked.
    s.sheet.setCurrentIndex(0);
    s.sheet.setCurrentIndex(1);
    s.sheet.setCurrentIndex(2);
    s.sheet.setCurrentIndex(0);
    EXPECT_TRUE(s.general->AutoHideBox()->isChecked());
    EXPECT_FALSE(s.rbl->EnabledBox()->isChecked());
    // The nine default zones plus the one added make ten, and the new one goes to the end.
    EXPECT_EQ(s.rbl->ServerCombo()->Entries().size(), 10);
    EXPECT_EQ(s.rbl->ServerCombo()->Entries().last(), S("bl.example.net"));
    EXPECT_EQ(s.msg->FormatEdit()->toPlainText(), S("edited"));
    // The expected name is taken from row 3 itself, so the check doesn't depend on which charset
    // stands there. It would fail if a second row were ticked.
    EXPECT_EQ(RowNames(s.msg->CharsetList(), Qt::Checked), QStringList{s.msg->CharsetList()->topLevelItem(3)->text(0)});
    EXPECT_FALSE(QFile::exists(SettingsPath()));
}

// Guards against Apply filling the file with defaults for pages the user never opened. Once
// stored, such values would hide any later change of the defaults.
TEST(OptionsSheet, ApplyWithOnlyTheGeneralPageShownWritesOnlyGeneralKeys)
{
    Sheet s;
    s.general->AutoRunBox()->setChecked(true);
    s.Apply();
    EXPECT_EQ(Stored(Settings::kGeneral, Settings::kAutoRun), S("1"));
    EXPECT_EQ(Stored(Settings::kGeneral, Settings::kAutoHide), S("0"));
    // The first element spells out std::pair so that the braces after it convert to the same type.
    // kEnabled is looked up in three sections, and kLangBlocked names both a section and a key in
    // it.
    for (const auto& [section, key] : {std::pair{Settings::kRBL, Settings::kEnabled},
                                       {Settings::kRBL, Settings::kServerList},
                                       {Settings::kMsgNotify, Settings::kEnabled},
                                       {Settings::kMsgNotify, Settings::kMsgFormat},
                                       {Settings::kLangBlocked, Settings::kEnabled},
                                       {Settings::kLangBlocked, Settings::kLangBlocked}})
        EXPECT_EQ(Stored(section, key), S("<absent>")) << section << " " << key;

    // Unticking stores "0" and doesn't remove the key.
    s.general->AutoRunBox()->setChecked(false);
    s.Apply();
    EXPECT_EQ(Stored(Settings::kGeneral, Settings::kAutoRun), S("0"));
}

// The first sheet lives in its own block, so it is gone before the second one reads the file and
// no state in memory can pass between them.
TEST(OptionsSheet, ApplyWritesEveryShownPageAndTheNextStartShowsIt)
{
    {
        Sheet s;
        // Visiting both tabs creates their pages; without this Apply would write the general keys
        // alone.
        s.sheet.setCurrentIndex(1);
        s.sheet.setCurrentIndex(2);
        s.general->AutoHideBox()->setChecked(true);
        s.rbl->EnabledBox()->setChecked(false);
        s.msg->NotifyBox()->setChecked(false);
        s.msg->BlockLangBox()->setChecked(true);
        s.msg->FormatEdit()->clear();
        s.Apply();
    }
    EXPECT_EQ(Stored(Settings::kRBL, Settings::kEnabled), S("0"));
    // The list wasn't edited, yet it is written out in full. Splitting it into entries and joining
    // them again must give back the very same text.
    EXPECT_EQ(Stored(Settings::kRBL, Settings::kServerList), S(Settings::kDefaultServerList));
    EXPECT_EQ(Stored(Settings::kMsgNotify, Settings::kEnabled), S("0"));
    EXPECT_EQ(Stored(Settings::kLangBlocked, Settings::kEnabled), S("1"));
    // An emptied template is stored empty and reads back empty, not as the default.
    EXPECT_EQ(Stored(Settings::kMsgNotify, Settings::kMsgFormat), QString());
    // With no row ticked the list of names is stored as an empty value, so the key is present.
    EXPECT_EQ(Stored(Settings::kLangBlocked, Settings::kLangBlocked), QString());

    Sheet next;
    // The pages of the new sheet are created here, after the Apply above, and so take their values
    // from the file.
    next.sheet.setCurrentIndex(1);
    next.sheet.setCurrentIndex(2);
    EXPECT_TRUE(next.general->AutoHideBox()->isChecked());
    EXPECT_FALSE(next.rbl->EnabledBox()->isChecked());
    EXPECT_FALSE(next.msg->NotifyBox()->isChecked());
    EXPECT_TRUE(next.msg->BlockLangBox()->isChecked());
    EXPECT_EQ(next.msg->FormatEdit()->toPlainText(), QString());
}

// Of these values 1 and 2 tick the box, while 7 and -1 leave it clear. A plain test for nonzero
// would therefore show the wrong state.
TEST(OptionPages, StoredFlagsShowAsTwoStateBoxes)
{
    const struct {
        const char* stored;
        bool ticked;
    } cases[] = {{"0", false}, {"1", true}, {"2", true}, {"7", false}, {"-1", false}};
    for (const auto& c : cases)
        EXPECT_EQ(FlagShowsTicked(S(c.stored).toInt()), c.ticked) << c.stored;
}

// Save stores the state of the box and not the number that was read. Handing the old 7 to
// WriteSettingFlag would store 1 and switch the check on, though the page showed it off.
TEST(RBLPage, EnabledSevenShowsUntickedAndApplyStoresZero)
{
    WriteSettingText(S(Settings::kRBL), S(Settings::kEnabled), S("7"));
    auto page = Reopened<CDlgRBL>();
    EXPECT_FALSE(page->EnabledBox()->isChecked());
    page->SaveSettings();
    EXPECT_EQ(Stored(Settings::kRBL, Settings::kEnabled), S("0"));
}

// Runs AddZoneRefusal directly on a fixed list. The comparison with the list works in one
// direction: a name that begins an existing entry is refused, while a name that extends an entry
// is accepted, both in any letter case.
TEST(RBLPage, AddRefusesWhatCanNeverBeAZoneAndANameTheListHoldsAndSaysWhy)
{
    const QStringList entries{S("zen.spamhaus.org"), S("bl.spamcop.net")};
    const QString label63(63, u'a');
    // Three labels of 63, one of 61 and three dots: 253 characters.
    const QString name253 = QStringList(3, label63).join(u'.') + S(".") + QString(61, u'b');
    // Several rows pin down which rule speaks first and how lengths are counted. The 288 letters
    // break both the label limit and the total limit, and the total is what gets reported. A
    // single trailing dot isn't counted: name253 plus a dot is 254 characters long and accepted,
    // while name253 plus "b." counts as 254 and is refused.
    const struct {
        QString name;
        const char* reason; // a piece of the reason; empty when the name is taken
    } cases[] = {
        {S("zen.spamhaus.org"), "in the list already"},          // equal
        {S("ZEN.Spamhaus.ORG"), "in the list already"},          // equal in other letter case
        {S("zen.spam"), "begins with this name"},                // the beginning of an entry
        {S("BL.SPAM"), "begins with this name"},                 // the beginning, in other letter case
        {S("zen.spamhaus.org.x"), ""},                           // an entry is its beginning
        {S("BL.SPAMCOP.NET.EXAMPLE"), ""},
        {S("dnsbl.example.net"), ""},
        {S("dnsbl-2.example.net."), ""},                         // one trailing dot
        {S("a.example;b.example"), "cannot hold \";\""},
        {S(";"), "cannot hold \";\""},
        {S(" zen.spamhaus.org"), "no blanks"},
        {S("bad name.example"), "no blanks"},
        {S("bl_under.example"), "not \"_\""},
        {S("bl.example.."), "no empty label"},
        {S("a..example"), "no empty label"},
        {S(".example"), "no empty label"},
        {S("."), "at least one label"},
        {label63 + S(".example"), ""},
        {label63 + S("a.example"), "at most 63 characters"},
        {QString(288, u'x'), "at most 253 characters"},
        {name253, ""},
        {name253 + S("."), ""},
        {name253 + S("b"), "at most 253 characters"},
        {name253 + S("b."), "at most 253 characters"},
        {S(""), "Type a zone name"},
    };
    for (const auto& c : cases) {
        // An empty refusal means that the name may be added; otherwise the text is compared by a
        // fragment, so the rest of the sentence can be reworded.
        const QString refusal = AddZoneRefusal(entries, c.name);
        // The reason is a character pointer, so its content is tested through QByteArray;
        // comparing it with "" would compare addresses.
        if (QByteArray(c.reason).isEmpty())
            EXPECT_EQ(refusal, QString()) << '"' << c.name.toStdString() << '"';
        else
            EXPECT_TRUE(refusal.contains(S(c.reason))) << '"' << c.name.toStdString() << "\": " << refusal.toStdString();
    }
}
// Deletion goes by the selected row and not by the text in the field. Without a selection the list
// must stay as it is.
TEST(RBLPage, DeleteRemovesTheSelectedEntryAndNothingWithoutSelection)
{
    WriteSettingText(S(Settings::kRBL), S(Settings::kServerList), S("one;two;three;"));
    auto page = Reopened<CDlgRBL>();
    page->OnDelete();
    EXPECT_EQ(page->ServerCombo()->Entries(), (QStringList{S("one"), S("two"), S("three")}));

    // Rows count from 0, so this selects "two".
    page->ServerCombo()->SelectRow(1);
    EXPECT_EQ(page->ServerCombo()->EditText(), S("two")); // choosing an entry fills the field
    page->OnDelete();
    EXPECT_EQ(page->ServerCombo()->Entries(), (QStringList{S("one"), S("three")}));
    // After the deletion "three" has moved up to row 1. A selection that stayed on that row number
    // would make this second call delete it.
    page->OnDelete(); // the deleted entry's selection is gone with it
    EXPECT_EQ(page->ServerCombo()->Entries().size(), 2);

    page->ServerCombo()->SelectRow(0);
    page->OnDelete();
    // Row 0 again: once "one" is gone, "three" has taken its place.
    page->ServerCombo()->SelectRow(0);
    page->OnDelete();
    page->SaveSettings();
    // An emptied list is stored as a key with an empty value. If the key were dropped instead, the
    // default zones would come back at the next start, which the last line rules out.
    EXPECT_EQ(Stored(Settings::kRBL, Settings::kServerList), QString());
    EXPECT_TRUE(Reopened<CDlgRBL>()->ServerCombo()->Entries().isEmpty());
}

// Follows one page through three refused names, one accepted name and one that is typed but not
// added, then looks at what reached the file.
TEST(RBLPage, ARefusedNameIsNotStoredAndTheReasonStandsNextToTheFieldUntilItChanges)
{
    WriteSettingText(S(Settings::kRBL), S(Settings::kServerList), S("one.example;"));
    {
        auto page = Reopened<CDlgRBL>();
        // The page has to be on screen, because isVisible() is false for a label whose parent is
        // hidden, and the size checks below need a finished layout.
        page->show();
        // One name for each kind of refusal: a separator inside the name, an entry already listed
        // in other letter case, and a blank.
        for (const char* refused : {"a.example;b.example", "ONE.EXAMPLE", "has blank.example"}) {
            page->ServerCombo()->SetEditText(S(refused));
            page->OnAdd();
            EXPECT_FALSE(page->RefusalLabel()->text().isEmpty()) << refused;
            EXPECT_TRUE(page->RefusalLabel()->isVisible());
            EXPECT_EQ(page->ServerCombo()->EditText(), S(refused)); // the field keeps it to be mended
        }
        // The reason is read in full inside the page, beside the field it speaks of.
        const QLabel* reason = page->RefusalLabel();
        // heightForWidth gives the height the wrapped text needs at the label's present width, so
        // a smaller label would cut off its last lines.
        EXPECT_GE(reason->height(), reason->heightForWidth(reason->width()));
        EXPECT_TRUE(page->rect().contains(reason->geometry()));
        // Changing the text takes the old reason away at once, before Add is pressed again.
        // Otherwise it would stand beside a name it wasn't meant for.
        page->ServerCombo()->SetEditText(S("two.example"));
        EXPECT_EQ(page->RefusalLabel()->text(), QString());
        page->OnAdd();
        EXPECT_EQ(page->RefusalLabel()->text(), QString());
        page->ServerCombo()->SetEditText(S("typed.example")); // typed, never added: lost
        page->SaveSettings();
    }
    // The three refused names and the typed one are missing; the accepted name follows the old
    // entry.
    EXPECT_EQ(Stored(Settings::kRBL, Settings::kServerList), S("one.example;two.example;"));
    EXPECT_EQ(Reopened<CDlgRBL>()->ServerCombo()->Entries(), (QStringList{S("one.example"), S("two.example")}));
}

// Uses real mouse clicks, since SelectRow would not show whether a single click both selects an
// entry and fills the field.
TEST(RBLPage, TheFirstClickOnAnEntryCopiesItAndDeleteLeavesTheFieldEmpty)
{
    WriteSettingText(S(Settings::kRBL), S(Settings::kServerList), S("one;two;three;"));
    auto page = Reopened<CDlgRBL>();
    page->show();
    QListWidget* list = page->ServerCombo()->List();
    // Clicks are aimed at item rectangles, which are dependable only once the window has been
    // exposed and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    for (int row : {0, 2}) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
        EXPECT_EQ(page->ServerCombo()->SelectedRow(), row);
        EXPECT_EQ(page->ServerCombo()->EditText(), list->item(row)->text());
    }
    // Row 1 is picked so that a neighbour remains on either side; neither may inherit the
    // selection or fill the field after the deletion.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
    page->OnDelete();
    EXPECT_EQ(page->ServerCombo()->Entries(), (QStringList{S("one"), S("three")}));
    EXPECT_EQ(page->ServerCombo()->SelectedRow(), -1);
    EXPECT_EQ(page->ServerCombo()->EditText(), QString());
}

// Takes one long list through loading, saving and checking. A cut at any of these stages would
// lose the last zone, the one that carries the only listing.
TEST(RBLPage, FiveHundredZonesSurviveApplyByteForByteAndAllAreAsked)
{
    // Only the last zone lists the relay, so the check's verdict names it only when it has
    // asked every zone of the list, in order.
    const ResolverLibrary library;
    ASSERT_TRUE(library.ok());
    vtest::Dnsmasq dns;
    dns.Zone(S("bl.test"));
    QString zones;
    // The number is padded to three digits, giving zone-000 to zone-499. Every entry therefore has
    // the same length, 32 characters with its separator, or 16,000 for the whole list.
    for (int i = 0; i < 500; ++i)
        zones += S("zone-%1.long-list-name.bl.test;").arg(i, 3, 10, QLatin1Char('0'));
    const QString last = S("zone-499.long-list-name.bl.test");
    dns.A(S("1.2.0.192.") + last, S("127.0.0.2")).Txt(S("1.2.0.192.") + last, {S("listed by the last")});
    ASSERT_TRUE(dns.Start());
    // Makes sure the list really exceeds the limit for ordinary values; a shorter one would pass
    // even if the list were cut.
    ASSERT_GT(zones.size(), kSettingTextLimit * 3);
    // The file is written as raw bytes and not through WriteSettingText, so that the comparison
    // below has a source independent of the code that saves.
    const QByteArray file = "[RBL]\nServerList=" + zones.toUtf8() + "\nDnsServers=" + dns.ServerSetting().toUtf8() + "\n";
    ASSERT_TRUE(vtest::WriteFile(SettingsPath(), file));

    auto page = Reopened<CDlgRBL>();
    EXPECT_EQ(page->ServerCombo()->Entries().size(), 500);
    page->SaveSettings();
    // Save adds one line, "Enabled=1", because the box is ticked by default. chopped(1) drops the
    // final line feed and the literal puts it back, so the result is the old file plus 10 bytes,
    // with DnsServers unchanged.
    EXPECT_EQ(vtest::ReadFile(SettingsPath()), file.chopped(1) + "\nEnabled=1\n");
    EXPECT_EQ(vtest::ReadFile(SettingsPath()).size(), file.size() + 10);

    RBLChecker checker;
    QString result;
    EXPECT_EQ(checker.CheckRBL(S("from relay ([192.0.2.1]) by mx.example.net;\nfrom a ([203.0.113.9]) by b;"), result), 1);
    EXPECT_EQ(result, S("192.0.2.1 ") + last + S(": listed by the last"));
}

// The page doesn't judge zones itself: it passes the entry's name to the query it was given and
// shows the returned text, where an empty string means no tooltip.
TEST(RBLPage, APassedOverZoneTellsItsStateInItsTooltip)
{
    WriteSettingText(S(Settings::kRBL), S(Settings::kServerList), S("dead.example;good.example;"));
    auto page = Reopened<CDlgRBL>();
    EXPECT_EQ(page->EntryToolTip(0), QString()); // nobody to ask
    // Set after the page was made, so the tooltip has to be asked for at each call and not stored
    // while the list is filled.
    page->SetZoneStateQuery([](const QString& zone) {
        return zone == S("dead.example") ? S("lists the world, not used") : QString();
    });
    EXPECT_EQ(page->EntryToolTip(0), S("lists the world, not used"));
    EXPECT_EQ(page->EntryToolTip(1), QString());
    // The list has two entries, so row 2 lies past its end and must give an empty text.
    EXPECT_EQ(page->EntryToolTip(2), QString());
}

// The edit control separates lines with a bare line feed, which EscapeLineBreaks leaves alone. The
// page therefore has to turn it into a CR LF pair before escaping, and back into a line feed when
// loading.
TEST(MessagePage, ALineBreakInTheTemplateIsStoredEscapedAndShownAgainAfterARestart)
{
    {
        auto page = Reopened<CDlgMsg>();
        page->FormatEdit()->setPlainText(S("New mail\nfrom %MailFrom%"));
        page->SaveSettings();
    }
    // The stored text holds a backslash, r, a backslash and n as four plain characters, which
    // keeps the value on one line of the file.
    EXPECT_EQ(Stored(Settings::kMsgNotify, Settings::kMsgFormat), S("New mail\\r\\nfrom %MailFrom%"));
    // Looks at the raw bytes, past the reading code. If the file can't be opened the array stays
    // empty and the next check fails.
    const QByteArray file = [] {
        QFile f(SettingsPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    EXPECT_TRUE(file.contains("MsgFormat=New mail\\r\\nfrom %MailFrom%\n")) << file.constData();
    EXPECT_EQ(Reopened<CDlgMsg>()->FormatEdit()->toPlainText(), S("New mail\nfrom %MailFrom%"));
}

// The file keeps names and not rows, so two rows with the same name can't be told apart after a
// restart.
TEST(MessagePage, StoredNamesTickRowsInAnyLetterCaseAndTwoRowsStoreTheirNameTwice)
{
    // The rows are looked up in the table, not written as numbers, so the test survives a change
    // in their order. It does need exactly two rows named iso-8859-1.
    const QList<MailCharset> table = LoadMailCharsets();
    QList<int> latin1Rows;
    for (int i = 0; i < table.size(); ++i)
        if (table[i].name == S("iso-8859-1"))
            latin1Rows << i;
    ASSERT_EQ(latin1Rows.size(), 2);

    WriteSettingText(S(Settings::kLangBlocked), S(Settings::kLangBlocked), S("ISO-8859-1;no-such-charset;"));
    {
        auto page = Reopened<CDlgMsg>();
        EXPECT_EQ(RowNames(page->CharsetList(), Qt::Checked), (QStringList{S("iso-8859-1"), S("iso-8859-1")}));
        page->SaveSettings();
    }
    // In the table's letter case, once per ticked row; a name without a row is dropped.
    EXPECT_EQ(Stored(Settings::kLangBlocked, Settings::kLangBlocked), S("iso-8859-1;iso-8859-1;"));
    {
        auto page = Reopened<CDlgMsg>();
        // Unticks one of the twins, which leaves a single copy of the name in the file.
        Tick(page->CharsetList(), latin1Rows[1], false);
        page->SaveSettings();
    }
    EXPECT_EQ(Stored(Settings::kLangBlocked, Settings::kLangBlocked), S("iso-8859-1;"));
    auto page = Reopened<CDlgMsg>();
    // The one stored name matches both rows, so the row that was unticked comes back ticked.
    EXPECT_EQ(page->CharsetList()->topLevelItem(latin1Rows[0])->checkState(0), Qt::Checked);
    EXPECT_EQ(page->CharsetList()->topLevelItem(latin1Rows[1])->checkState(0), Qt::Checked);
}

TEST(MailCharsets, TheShippedTableListsItsRowsInOrder)
{
    const QList<MailCharset> table = LoadMailCharsets();
    ASSERT_EQ(table.size(), 36);
    EXPECT_EQ(table.first(), (MailCharset{S("windows-874"), S("Thai (Windows)")}));
    EXPECT_EQ(table.last(), (MailCharset{S("utf-8"), S("Unicode (UTF-8)")}));

    // Row i of the list shows entry i of the table. The tests that use table indexes as row
    // numbers rely on this.
    auto page = Reopened<CDlgMsg>();
    for (int i = 0; i < table.size(); ++i) {
        EXPECT_EQ(page->CharsetList()->topLevelItem(i)->text(0), table[i].name);
        EXPECT_EQ(page->CharsetList()->topLevelItem(i)->text(1), table[i].description);
    }
}

// Of the five lines two survive. The comment and the blank line are passed over, and "1252" has no
// third field and is left out. The carriage return after the first row must not end up in its
// description, and the leading number isn't kept.
TEST(MailCharsets, ParsesRowsAndLeavesOutCommentsAndBrokenLines)
{
    const QList<MailCharset> parsed = ParseMailCharsets(
        S("# comment\n874\twindows-874\tThai (Windows)\r\n\n1252\tiso-8859-1\n950\tbig5\tChinese\n"));
    EXPECT_EQ(parsed, (QList<MailCharset>{{S("windows-874"), S("Thai (Windows)")}, {S("big5"), S("Chinese")}}));
}

// Measures real layouts, so every page has to be created and shown once before its controls have
// their final sizes.
TEST(OptionPages, EveryTextFitsItsControlAtTheDefaultFont)
{
    Sheet s;
    CDlgMail* mail = new CDlgMail;
    s.sheet.AddPage(mail);
    // The Mail page was added last and has index 3. Each of these switches makes a page that would
    // otherwise have no controls to find.
    s.sheet.setCurrentIndex(1);
    s.sheet.setCurrentIndex(2);
    s.sheet.setCurrentIndex(3);
    // The casts give the list one element type, as the four pointers have different classes.
    for (const OptionsPage* page : {static_cast<OptionsPage*>(s.general), static_cast<OptionsPage*>(s.rbl),
                                    static_cast<OptionsPage*>(s.msg), static_cast<OptionsPage*>(mail)}) {
        // Also on the sheet that scrolls inside the Mail page: each control within its parent.
        for (const QWidget* control : page->findChildren<QWidget*>()) {
            // Check boxes and push buttons both inherit QAbstractButton. Other controls, such as
            // lists and text fields, can scroll and need not show their full content.
            if (!control->inherits("QAbstractButton") && !control->inherits("QLabel"))
                continue;
            // Class name and caption together identify the control in a failure message.
            const std::string name = control->metaObject()->className() + (" " + control->property("text").toString().toStdString());
            EXPECT_GE(control->width(), control->sizeHint().width()) << name;
            EXPECT_GE(control->height(), control->sizeHint().height()) << name;
            // geometry() is given in the parent's coordinates, so the parent's own rect() is the
            // right frame at any depth.
            EXPECT_TRUE(control->parentWidget()->rect().contains(control->geometry())) << name;
        }
    }
    // The columns fit the list, so it never scrolls sideways; every name is shown whole, and a
    // description cut short reads whole in its tooltip.
    const QTreeWidget* list = s.msg->CharsetList();
    EXPECT_LE(list->columnWidth(0) + list->columnWidth(1), list->viewport()->width());
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = list->topLevelItem(i);
        // The name column must be at least as wide as the longest name drawn in the list's font.
        EXPECT_GE(list->columnWidth(0), list->fontMetrics().horizontalAdvance(row->text(0)));
        // The tooltip is set on every row, whether or not its description is cut short.
        EXPECT_EQ(row->toolTip(1), row->text(1));
    }
}

// Types different paths into one page and reads the state line after each, so the state has to
// follow the text without a save.
TEST(MailPage, SaysWhetherTheFolderIsAMaildirAndHowManyFoldersWouldBeWatched)
{
    const QString root = vtest::TestRoot() + S("/mail");
    // mkpath creates missing parents as well, so the three calls build the whole folder from
    // nothing.
    const auto makeMaildir = [](const QString& dir) {
        for (const char* sub : {"cur", "new", "tmp"})
            QDir().mkpath(dir + u'/' + QLatin1String(sub));
    };
    makeMaildir(root + S("/plain"));
    makeMaildir(root + S("/full"));
    // Special folders and Spam are not watched; of the others 13 at most, beside the Inbox.
    for (const char* name : {"Sent", "Drafts", "Trash", "Junk", "spam"})
        makeMaildir(root + S("/full/.") + QLatin1String(name));
    for (int i = 0; i < 3; ++i)
        makeMaildir(root + S("/full/.Work%1").arg(i));
    makeMaildir(root + S("/many"));
    for (int i = 0; i < 20; ++i)
        makeMaildir(root + S("/many/.F%1").arg(i, 2, 10, QLatin1Char('0')));
    QDir().mkpath(root + S("/empty"));
    // The counts include the Inbox. In /full the five special folders drop out and three remain,
    // which gives 4; in /many 13 of the 20 are taken, which gives 14.
    const struct {
        const char* path;
        const char* says;
    } cases[] = {
        {"/plain", "A Maildir: its Inbox would be watched."},
        {"/full", "A Maildir: 4 folders would be watched."},
        {"/many", "A Maildir: 14 folders would be watched."},
        {"/empty", "Not a Maildir: it has no cur, new and tmp folders."},
        {"/none", "No folder at this path."},
    };
    auto page = Reopened<CDlgMail>();
    for (const auto& c : cases) {
        page->MaildirEdit()->setText(root + S(c.path));
        EXPECT_EQ(page->MaildirState()->text(), S(c.says)) << c.path;
    }
    // Nothing written until Apply, and Apply writes only what changed.
    EXPECT_FALSE(QFile::exists(SettingsPath()));
    // MaildirChanged speaks of the latest save: true after this one, which stored a new path, and
    // false after the next, which found nothing to write.
    page->MaildirEdit()->setText(root + S("/plain"));
    page->SaveSettings();
    EXPECT_TRUE(page->MaildirChanged());
    // Only the changed path is in the file; the untouched fields of the page leave no keys behind.
    EXPECT_EQ(vtest::ReadFile(SettingsPath()), "[Store]\nMaildir=" + QFile::encodeName(root + S("/plain")) + "\n");
    page->SaveSettings();
    EXPECT_FALSE(page->MaildirChanged());
    page->ProgramEdit()->setText(S("mailer --inbox"));
    page->WindowClassEdit()->setText(S("Mailer"));
    page->SaveSettings();
    // Saving other fields must not report the mail folder as changed.
    EXPECT_FALSE(page->MaildirChanged());
    EXPECT_EQ(Stored(Settings::kMailClient, Settings::kProgram), S("mailer --inbox"));
    EXPECT_EQ(Stored(Settings::kMailClient, Settings::kWindowClass), S("Mailer"));
    EXPECT_EQ(Stored(Settings::kRBL, Settings::kDnsServers), S("<absent>"));
}

// Checks how a name and an optional judgement become the text shown, without any lookup.
TEST(MailPage, EachZoneConditionHasItsOwnVerdict)
{
    // Each judgement carries the same detail text, yet only the Blind verdict may show it, which
    // proves that the others leave it out.
    const auto judged = [](ZoneJudgement::Condition condition) {
        return std::optional<ZoneJudgement>(ZoneJudgement{condition, S("REFUSED")});
    };
    // The name is examined before the judgement: "bad name.test" is invalid even when it is called
    // healthy. A missing judgement also reads as invalid, while Down and Unknown share one
    // wording.
    const struct {
        QString zone;
        std::optional<ZoneJudgement> judgement;
        QString verdict;
    } cases[] = {
        {S("good.test"), judged(ZoneJudgement::Healthy), S("answers")},
        {S("world.test"), judged(ZoneJudgement::ListsWorld), S("lists the world")},
        {S("blind.test"), judged(ZoneJudgement::Blind), S("refuses these servers (REFUSED)")},
        {S("bare.test"), judged(ZoneJudgement::NoTestPoint), S("answers, but has no test point")},
        {S("down.test"), judged(ZoneJudgement::Down), S("no answer")},
        {S("silent.test"), judged(ZoneJudgement::Unknown), S("no answer")},
        {S("refused.test"), judged(ZoneJudgement::Invalid), S("invalid name")}, // the resolver library refused it
        {S("bad name.test"), judged(ZoneJudgement::Healthy), S("invalid name")},
        {S("never.test"), std::nullopt, S("invalid name")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZoneTestVerdict(c.zone, c.judgement), c.verdict) << qPrintable(c.zone);
}

// Runs the real test against a local server with one zone for each outcome, including one that
// stays silent and one whose name can't be asked for.
TEST(MailPage, TheTestAsksEachZonesTestPointsAndShowsItsVerdict)
{
    const ResolverLibrary library;
    ASSERT_TRUE(library.ok());
    vtest::Dnsmasq dns;
    dns.Zone(S("good.test")).A(S("2.0.0.127.good.test"), S("127.0.0.2"));
    dns.Zone(S("world.test")).Wildcard(S("world.test"), S("127.0.0.2"));
    dns.Forward(S("silent.test"), vtest::FreeLoopbackPort(SOCK_DGRAM)); // nobody answers there
    ASSERT_TRUE(dns.Start());
    WriteSettingText(S(Settings::kRBL), S(Settings::kServerList), S("good.test;silent.test;bad name.test;world.test;"));

    auto page = Reopened<CDlgMail>();
    page->DnsServersEdit()->setText(dns.ServerSetting()); // asked as typed, before any Apply
    QTest::mouseClick(page->TestButton(), Qt::LeftButton);
    // The button is disabled while the test runs and enabled again at its end, so the wait below
    // uses it as the sign that all verdicts are in. The generous limit leaves room for the silent
    // zone to time out.
    EXPECT_FALSE(page->TestButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->TestButton()->isEnabled(); }, 20000));
    QStringList shown;
    for (int i = 0; i < page->TestResults()->topLevelItemCount(); ++i)
        shown << page->TestResults()->topLevelItem(i)->text(0) + S(": ") + page->TestResults()->topLevelItem(i)->text(1);
    // Rows follow the order of the server list, not the order in which answers arrive: the silent
    // zone keeps second place.
    EXPECT_EQ(shown, (QStringList{S("good.test: answers"), S("silent.test: no answer"), S("bad name.test: invalid name"),
                                  S("world.test: lists the world")}));
    // The servers typed into the field were used for the test but not stored.
    EXPECT_EQ(Stored(Settings::kRBL, Settings::kDnsServers), S("<absent>"));
}
