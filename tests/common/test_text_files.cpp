/*
 * Checks script neutralising, scratch file names, file reading and search excerpts. The first test
 * works on strings alone, while the others write real files into a temporary folder before they
 * call the code under test. The scratch name test also points the shared program folder in Paths
 * at its own folder.
 */
#include "QtPrinters.h"
#include "common/Html.h"
#include "common/TextFiles.h"
#include "common/Paths.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(HtmlTest, NeutraliseScriptLeavesNoScriptBehind)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Taking "alert(" out of "alalert(ert('x')" leaves "alert('x')", so a single pass is not
    // enough; the second removal gives "'x')".
    const Case cases[] = {
        {"hello", "hello"},
        {"<SCRIPT>x</Script>", "(script>x(/script)"},
        {"a <scr<scriptipt>", "a <scr(scriptipt>"},
        {"alalert(ert('x')", "'x')"},   // a removal that joins a new occurrence
        {"prompt ('p') and PROMPT(1)", "'p') and 1)"},
        {"<px-script file=\"x\">", "(px-script file=\"x\">"},
    };
    for (const Case& c : cases) {
        QString text = QString::fromUtf8(c.in);
        EXPECT_EQ(NeutraliseScript(text), QString::fromUtf8(c.out)) << c.in;
        // The argument is changed in place as well as returned, so both must match.
        EXPECT_EQ(text, QString::fromUtf8(c.out));
        EXPECT_FALSE(text.contains(QStringLiteral("<script"), Qt::CaseInsensitive));
    }
}

TEST(TextFilesTest, ScratchNamesAreWellFormedAndFree)
{
    QTemporaryDir dir;
    // QFile::open creates no missing folders, so the work folder must exist before the loop writes
    // to it.
    QDir().mkpath(dir.filePath(QStringLiteral("bin/work")));
    Paths::setProgramFolder(dir.filePath(QStringLiteral("bin")));
    static const QRegularExpression form(QStringLiteral("^[1-9]C[0-9]{6}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString name = GetMsgFileName();
        ASSERT_TRUE(form.match(name).hasMatch()) << name.toStdString();
        seen.insert(name);
        // The empty file stays on disk and occupies the name, so the next call has to come up with
        // another.
        QFile f(Paths::workFolder() + QLatin1Char('/') + name + QStringLiteral(".tmp"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(seen.size(), 200);
}

TEST(TextFilesTest, ReadFileAndSearchExcerpt)
{
    QTemporaryDir dir;
    const QString body = dir.filePath(QStringLiteral("12.HTM"));
    {
        // The inner block closes the file, which flushes its text before it is read by name.
        QFile f(body);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("<p>Some long introduction text before the word Zebra appears, and "
                               "then more text after it so the excerpt is cut on both sides.</p>")
                    .toUtf8());
    }
    EXPECT_EQ(ReadFile(dir.filePath(QStringLiteral("missing.HTM"))), QString());
    EXPECT_TRUE(ReadFile(body).startsWith(QStringLiteral("<p>Some")));
    EXPECT_EQ(SearchExcerpt(body, QStringLiteral("giraffe"), true), QString());
    EXPECT_EQ(SearchExcerpt(body, QStringLiteral("zebra"), false), QStringLiteral("~"));
    const QString excerpt = SearchExcerpt(body, QStringLiteral("zebra"), true);
    EXPECT_TRUE(excerpt.contains(QStringLiteral("<u>Zebra</u>"))) << excerpt.toStdString();
    // The 7 is the length of "<u>" plus "</u>", 3 + 4, on top of at most 80 characters of excerpt.
    EXPECT_LE(excerpt.size(), 80 + 7);
    EXPECT_FALSE(excerpt.contains(QStringLiteral("<p>")));
}

}   // namespace
