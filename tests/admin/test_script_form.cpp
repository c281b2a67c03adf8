/*
 * Checks the command line of the admin program by running argument lists and comparing the exit
 * code, both outputs and the settings file afterwards. Exit code 0 means done, 1 means the command
 * was understood but failed, and 2 means the arguments were refused. Each test starts from the
 * fixture settings, which SetUp() writes anew. The run() helper replaces out and err on each call,
 * so the checks after it concern the latest run.
 */
#include "AdminFixture.h"
#include "admin/DatabaseCommands.h"
#include "admin/ScriptForm.h"

#include <cstdio>

using namespace admintest;

namespace {

class ScriptFormTest : public AdminTest {
protected:
    // Runs the form with text streams that write into out and err, and returns its exit code.
    int run(const QStringList& args)
    {
        out.clear();
        err.clear();
        QTextStream o(&out);
        QTextStream e(&err);
        const int code = ScriptForm::run(args, o, e);
        // The streams buffer their text, so both strings may be incomplete until they are flushed.
        o.flush();
        e.flush();
        return code;
    }
    QString out;
    QString err;
};

TEST_F(ScriptFormTest, ShowPrintsTheValuesWithThePasswordMasked)
{
    // The fixture ends inside its [Database] section, so the appended line becomes that section's
    // Mode value.
    writeIni(FixtureIni + "Mode=1\n");
    ASSERT_EQ(run({QStringLiteral("--show")}), 0) << qPrintable(err);
    // The whole output is compared, which fixes the order and spelling of the names as well.
    // Server Name is missing from the file and still gets a line, with nothing after the "=".
    EXPECT_EQ(out, QStringLiteral("Script Path=/parlorix/\nScript Name=px.cgi\nImage Path=/pximages/\nRun Mode=2\n"
                                  "WebServer/Port=8080\nWebServer/Active=0\nWebServer/Server Name=\nDatabase/DSN=boards\nDatabase/UID=px\n"
                                  "Database/PASS=********\nDatabase/MODE=1\n"));
    EXPECT_FALSE(out.contains(QStringLiteral("s3cret")));

    // With nearly everything missing, texts and the port print empty while the run mode, the
    // switch and the database mode print 0. The password mask stays the same, so the output does
    // not tell whether a password is set.
    writeIni("[General]\nRequests=1\n");
    ASSERT_EQ(run({QStringLiteral("--show")}), 0);
    EXPECT_EQ(out, QStringLiteral("Script Path=\nScript Name=\nImage Path=\nRun Mode=0\nWebServer/Port=\nWebServer/Active=0\n"
                                  "WebServer/Server Name=\nDatabase/DSN=\nDatabase/UID=\nDatabase/PASS=********\nDatabase/MODE=0\n"));

    // The run modes go from 0 to 4. The arguments are fine here and the stored value is not, hence
    // exit code 1 and not 2.
    writeIni("[General]\nRun Mode=9\n");
    EXPECT_EQ(run({QStringLiteral("--show")}), 1);
    EXPECT_TRUE(err.contains(QStringLiteral("Error #380"))) << qPrintable(err);
}

TEST_F(ScriptFormTest, SetWritesAsApplyDoes)
{
    // Names match without regard to case: "run mode" is reported and stored as "Run Mode". A name
    // with nothing after the "=" stores an empty value.
    ASSERT_EQ(run({QStringLiteral("--set"), QStringLiteral("run mode=3"), QStringLiteral("WebServer/Port=8081"),
                   QStringLiteral("WebServer/Active=1"), QStringLiteral("Script Name=")}),
              0)
        << qPrintable(err);
    // The report lists the settings in the order they were given. The restart notice follows
    // because the run mode goes from 2 to 3.
    EXPECT_EQ(out, QStringLiteral("Saved to ") + Registry::file()
                       + QStringLiteral(": Run Mode=3, WebServer/Port=8081, WebServer/Active=1, Script Name=\n"
                                        "The Run Mode has been changed. In order to implement the changes you must first shut "
                                        "down the Parlorix server, then re-start it via the services manager.\n"));
    EXPECT_EQ(err, QString());
    EXPECT_EQ(stored("General", "Run Mode"), QStringLiteral("3"));
    EXPECT_EQ(stored("WebServer", "Port"), QStringLiteral("8081"));
    EXPECT_EQ(stored("WebServer", "Active"), QStringLiteral("1"));
    // This needs the entry to be present and empty; a missing entry would be an empty optional and
    // compare unequal.
    EXPECT_EQ(stored("General", "Script Name"), QString());
    EXPECT_EQ(stored("General", "Script Path"), QStringLiteral("/parlorix/"));
    EXPECT_EQ(stored("Database", "PASS"), QStringLiteral("s3cret-Pa55"));
    // The value depends on when the test runs, so only its presence is checked.
    EXPECT_TRUE(stored("General", "RegUpdate").has_value());

    // A typed path without its slashes: a warning, and stored as typed.
    ASSERT_EQ(run({QStringLiteral("--set"), QStringLiteral("Image Path=pics")}), 0);
    // The run mode was not given, so there is no restart notice. The warning goes to standard
    // error and leaves the exit code at 0.
    EXPECT_EQ(out, QStringLiteral("Saved to ") + Registry::file() + QStringLiteral(": Image Path=pics\n"));
    EXPECT_EQ(err, QStringLiteral("admin: warning: The IMAGE PATH should start and end with a forward slash. For example: /pximages/\n"));
    EXPECT_EQ(stored("General", "Image Path"), QStringLiteral("pics"));

    // The host of mailed links: written only when given, kept by later saves.
    EXPECT_FALSE(stored("WebServer", "Server Name").has_value());
    // The blanks around the value are dropped before it is reported and stored, while the port
    // after the host is kept.
    ASSERT_EQ(run({QStringLiteral("--set"), QStringLiteral("WebServer/Server Name= board.example.org:8080 ")}), 0)
        << qPrintable(err);
    EXPECT_EQ(out, QStringLiteral("Saved to ") + Registry::file() + QStringLiteral(": WebServer/Server Name=board.example.org:8080\n"));
    // Saving another setting must not drop the stored server name.
    ASSERT_EQ(run({QStringLiteral("--set"), QStringLiteral("Run Mode=2")}), 0) << qPrintable(err);
    EXPECT_EQ(stored("WebServer", "Server Name"), QStringLiteral("board.example.org:8080"));
    ASSERT_EQ(run({QStringLiteral("--show")}), 0);
    // The leading line break ties the match to the start of a line.
    EXPECT_TRUE(out.contains(QStringLiteral("\nWebServer/Server Name=board.example.org:8080\n"))) << qPrintable(out);
}

// The usage names every option the README documents.
TEST_F(ScriptFormTest, UsageListsEveryOption)
{
    const QString usage = ScriptForm::usageText();
    for (const char* option : {"--show", "--set", "--list-dsn", "--odbc DSN --uid UID --password-stdin", "--verify",
                               "--upsize --yes", "--help"})
        EXPECT_TRUE(usage.contains(QString::fromLatin1(option))) << option;
    // An unknown option gives exit code 2 and the whole usage text on standard error.
    EXPECT_EQ(run({QStringLiteral("--bogus")}), 2);
    EXPECT_EQ(err, usage);
}

// A refusal has to give exit code 2, a reason on standard error, nothing on standard output and a
// settings file that is the same byte for byte.
TEST_F(ScriptFormTest, RefusedArgumentsWriteNothing)
{
    struct Case {
        QStringList args;
        const char* reason;
    };
    // Some cases put a good assignment before a bad one, such as WebServer/Active=1 before
    // WebServer/Port=0. They show that the whole list is checked before anything is written. Port
    // 65536 is one above the largest port and is refused even though the fixture has the web
    // server off.
    const Case cases[] = {
        {{QStringLiteral("--set")}, "usage"},
        {{QStringLiteral("--sets"), QStringLiteral("Run Mode=1")}, "usage"},
        {{QStringLiteral("--show"), QStringLiteral("extra")}, "usage"},
        {{QStringLiteral("--set"), QStringLiteral("Run Mode")}, "Name=value"},
        {{QStringLiteral("--set"), QStringLiteral("Run Mode=5")}, "Run mode"},
        {{QStringLiteral("--set"), QStringLiteral("Run Mode=two")}, "Run mode"},
        {{QStringLiteral("--set"), QStringLiteral("WebServer/Active=yes")}, "WebServer/Active"},
        {{QStringLiteral("--set"), QStringLiteral("WebServer/Active=1"), QStringLiteral("WebServer/Port=0")}, "Internal Server Port"},
        {{QStringLiteral("--set"), QStringLiteral("WebServer/Port=65536")}, "Internal Server Port"},
        {{QStringLiteral("--set"), QStringLiteral("WebServer/Port=80"), QStringLiteral("Script Path=/a\r\nb/")}, "Script Path"},
        {{QStringLiteral("--set"), QStringLiteral("Database/PASS=guess")}, "ODBC logon"},
        {{QStringLiteral("--set"), QStringLiteral("database/dsn=other")}, "ODBC logon"},
        {{QStringLiteral("--set"), QStringLiteral("TreeLen=10")}, "unknown setting"},
        {{QStringLiteral("--set"), QStringLiteral("WebServer/Server Name=a b")}, "Server Name"},
        {{QStringLiteral("--set"), QStringLiteral("WebServer/Server Name=x.example:0")}, "Server Name"},
        {{QStringLiteral("--set"), QStringLiteral("WebServer/Server Name=x.example\r\nBcc: y")}, "Server Name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), 2) << qPrintable(c.args.join(QLatin1Char(' ')));
        EXPECT_TRUE(err.contains(QString::fromLatin1(c.reason))) << qPrintable(err);
        EXPECT_EQ(out, QString());
        // The file is not rewritten between cases, so a case that did write would make the later
        // ones fail too.
        EXPECT_EQ(bytes(), FixtureIni) << qPrintable(c.args.join(QLatin1Char(' ')));
    }
}

// The options of a command come in any order, a value after its option
// with a space or "=", and the values of --set anywhere among them; an
// option twice, a missing one or one too many is still refused.
TEST_F(ScriptFormTest, OptionsInAnyOrder)
{
    // The settings name a data source already in use, so an upsizing
    // stops before it connects; "nosuch" is a data source nobody has.
    writeIni(FixtureIni + "Mode=1\n");
    struct Case {
        QStringList args;
        int code;
        const char* says;   // in what is written to standard error
    };
    // The cases share one settings file and their order matters: the first two succeed and change
    // it, and the rest must leave it as they found it. Exit code 1 marks option sets that were
    // accepted but whose work failed, and 2 marks sets refused for their form.
    const Case cases[] = {
        {{QStringLiteral("Run Mode=1"), QStringLiteral("--set")}, 0, ""},
        {{QStringLiteral("Script Name=a.cgi"), QStringLiteral("--set"), QStringLiteral("Run Mode=1")}, 0, ""},
        {{QStringLiteral("--yes"), QStringLiteral("--upsize")}, 1, "already uses the data source boards"},
        {{QStringLiteral("--uid"), QStringLiteral("px"), QStringLiteral("--password-stdin"), QStringLiteral("--odbc"),
          QStringLiteral("nosuch")},
         1, "The settings are unchanged."},
        {{QStringLiteral("--password-stdin"), QStringLiteral("--odbc=nosuch"), QStringLiteral("--uid=px")}, 1,
         "The settings are unchanged."},
        {{QStringLiteral("--show"), QStringLiteral("--show")}, 2, "usage: admin"},
        {{QStringLiteral("--upsize"), QStringLiteral("--yes"), QStringLiteral("--yes")}, 2, "usage: admin"},
        {{QStringLiteral("--yes")}, 2, "usage: admin"},
        {{QStringLiteral("--uid"), QStringLiteral("px"), QStringLiteral("--odbc"), QStringLiteral("nosuch")}, 2, "usage: admin"},
        {{QStringLiteral("--odbc"), QStringLiteral("--uid"), QStringLiteral("px"), QStringLiteral("--password-stdin")}, 2,
         "usage: admin"},
        {{QStringLiteral("--verify"), QStringLiteral("extra")}, 2, "usage: admin"},
        {{QStringLiteral("--show"), QStringLiteral("--set"), QStringLiteral("Run Mode=1")}, 2, "usage: admin"},
        {{QStringLiteral("--help"), QStringLiteral("--show")}, 2, "usage: admin"},
    };
    for (const Case& c : cases) {
        const QStringList line = QStringList{QStringLiteral("admin")} + c.args;
        // Taken anew for each case, because the successful ones change the file.
        const QByteArray before = bytes();
        int code;
        // Database commands go through their own entry point, which takes the program name as
        // first element and C file streams; run() takes the bare arguments.
        if (IsDatabaseCommand(line)) {
            std::FILE* in = std::tmpfile();
            std::FILE* o = std::tmpfile();
            std::FILE* e = std::tmpfile();
            // Serves as the password line for --password-stdin, and is supplied to the other
            // database commands as well.
            std::fputs("pw\n", in);
            // Returns to the start so that the command reads the line just written; C streams also
            // need such a step between writing and reading.
            std::rewind(in);
            code = RunDatabaseCommand(line, in, o, e);
            std::rewind(e);
            // Reads at most 4096 bytes and then shrinks the array to the count received, so the
            // expected text must lie within that first part.
            QByteArray text(4096, '\0');
            text.resize(qsizetype(std::fread(text.data(), 1, size_t(text.size()), e)));
            err = QString::fromUtf8(text);
            for (std::FILE* f : {in, o, e})
                std::fclose(f);
        } else {
            code = run(c.args);
        }
        EXPECT_EQ(code, c.code) << qPrintable(c.args.join(QLatin1Char(' ')));
        EXPECT_TRUE(err.contains(QString::fromLatin1(c.says))) << qPrintable(c.args.join(QLatin1Char(' '))) << "\n"
                                                               << qPrintable(err);
        if (c.code != 0) {
            EXPECT_EQ(bytes(), before) << qPrintable(c.args.join(QLatin1Char(' ')));
        }
    }
    // Both values come from the two successful cases, and the failures after them have not undone
    // either.
    EXPECT_EQ(stored("General", "Run Mode"), QStringLiteral("1"));
    EXPECT_EQ(stored("General", "Script Name"), QStringLiteral("a.cgi"));
}

}   // namespace
