/*
 * Runs the ODBC and upsize commands on plain streams and returns their exit codes.
 * RunDatabaseCommand() parses the arguments again and branches on the command. Storing a data
 * source and upsizing both come after a successful TestConnection(), so a bad logon changes
 * nothing. Results go to `out`; errors, diagnostic records and the password prompt go to `err`, so
 * `out` can be piped. During an upsize this thread only polls and prints while an UpsizeJob does
 * the work.
 */
#include "DatabaseCommands.h"
#include "CommandLine.h"
#include "OdbcSources.h"
#include "ScriptForm.h"
#include "Upsize.h"
#include "common/Paths.h"
#include "common/Registry.h"

#include <QThread>

#include <mutex>

#include <termios.h>
#include <unistd.h>

namespace {

void print(std::FILE* f, const QString& text)
{
    const QByteArray b = text.toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), f);
    std::fputc('\n', f);
    // Flushed line by line, so progress shows at once even when the stream is a pipe or a file.
    std::fflush(f);
}

void printRecords(std::FILE* err, const ConnectionTest& test)
{
    // Falls back to the description when there are no records, so a failed test prints at least
    // one line.
    for (const QString& r : test.records.isEmpty() ? QStringList{test.description} : test.records)
        print(err, QStringLiteral("ERROR OPENING DATABASE: ") + r);
}

// One line from `in` without its line end; echo is off while a terminal
// types it.
bool readPassword(std::FILE* in, std::FILE* err, QString* password)
{
    const int fd = fileno(in);
    termios saved{};
    // Echo is touched only if the current attributes could be read, because they are needed to
    // restore the terminal afterwards. Piped input gets no prompt.
    const bool terminal = isatty(fd) && tcgetattr(fd, &saved) == 0;
    if (terminal) {
        std::fputs("Password: ", err);
        std::fflush(err);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also discards input typed before the prompt, which would otherwise become part
        // of the password.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    QByteArray line;
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n')
        line.append(char(c));
    if (terminal) {
        // Echo has to come back before the function returns, or the user's shell would stay
        // silent. The Enter key was not echoed either, so the line break is written here.
        tcsetattr(fd, TCSAFLUSH, &saved);
        std::fputc('\n', err);
    }
    // End of input without characters is an empty password, not a failure; only a read error with
    // nothing read returns false.
    if (c == EOF && line.isEmpty() && std::ferror(in))
        return false;
    // Input piped with CR LF line ends would otherwise leave the CR in the password.
    if (line.endsWith('\r'))
        line.chop(1);
    *password = QString::fromUtf8(line);
    return true;
}

int usage(std::FILE* err)
{
    const QString text = ScriptForm::usageText();
    // print() adds a line end of its own, so the last one of the text is cut off.
    print(err, text.left(text.size() - 1));
    return 2;
}

QString verifyText(const QString& dsn, const ConnectionTest& test)
{
    if (test.ok())
        return QStringLiteral("Connection to ") + dsn + QStringLiteral(" was successful.");
    return QStringLiteral("Connection to ") + dsn + QStringLiteral(" was unsuccessful due to the following reason:\n\n")
        + test.description;
}

int upsize(std::FILE* out, std::FILE* err)
{
    const UpsizeTarget target = StoredDataSource();
    // Tested first, so data that has already been moved is not moved again. A missing "Mode" reads
    // as 0 and passes.
    if (ValueGet(Registry::SubKey(QStringLiteral("Database")), QStringLiteral("Mode")).toInt() != 0) {
        print(err, QStringLiteral("The server already uses the data source ") + target.dsn + QStringLiteral("."));
        return 1;
    }
    if (target.dsn.isEmpty()) {
        print(err, QStringLiteral("No data source is set: choose one with admin --odbc first."));
        return 1;
    }
    const ConnectionTest test = TestConnection(target.dsn, target.uid, target.password);
    if (!test.ok()) {
        printRecords(err, test);
        print(err, QStringLiteral("Upsize failed."));
        return 1;
    }
    UpsizeJob job(target, Paths::programFolder(), Paths::installRoot() + QStringLiteral("/ParlorixMutex.lock"));
    // Every status line as it comes; the record counter of a long table
    // once a second.
    std::mutex lines;
    // Set before start(), so the first status is not missed. The mutex keeps a status line and the
    // counter line printed below from mixing when they come from different threads.
    job.upsizer().setStatusHook([&](const QString& status) {
        std::lock_guard<std::mutex> lock(lines);
        print(out, status);
    });
    job.start();
    qint64 lastPrint = 0;
    while (!job.finished()) {
        QThread::msleep(100);
        const UpsizeProgress p = job.upsizer().progress();
        const qint64 now = job.elapsedMs();
        // The loop looks every 100 ms but prints only after a full second has passed since the
        // last print. With lastPrint at 0, the first counter comes at 1000 ms or later, and after
        // a print at 1050 the next comes no earlier than 2050.
        if (!p.table.isEmpty() && p.rows > 0 && now - lastPrint >= 1000) {
            std::lock_guard<std::mutex> lock(lines);
            print(out, UpsizeRecordText(p.row, p.rows) + QStringLiteral("  ") + UpsizeElapsedText(now));
            lastPrint = now;
        }
    }
    // finished() only ends the polling; the outcome comes from wait(). Anything but Done prints
    // the records, then title and text, and gives exit code 1.
    const Upsizer::Result result = job.wait();
    if (result.outcome == Upsizer::Outcome::Done) {
        print(out, UpsizeElapsedText(job.elapsedMs()));
        return 0;
    }
    for (const QString& r : result.records)
        print(err, QStringLiteral("ERROR OPENING DATABASE: ") + r);
    print(err, result.title + QStringLiteral(": ") + result.text);
    return 1;
}

}   // namespace

UpsizeTarget StoredDataSource()
{
    const QString key = Registry::SubKey(QStringLiteral("Database"));
    auto text = [&](const char* name) {
        const QVariant v = ValueGet(key, QString::fromLatin1(name));
        // A missing value reads as the number 0.
        return ValueExists(key, QString::fromLatin1(name)) ? v.toString() : QString();
    };
    // The order must match the members of UpsizeTarget: data source, user id, password.
    return {text("DSN"), text("UID"), text("PASS")};
}

bool IsDatabaseCommand(const QStringList& arguments)
{
    // The first argument is the program name, so a lone entry means no command and mid(1) passes
    // on the rest.
    return arguments.size() > 1 && CommandLine::isDatabaseCommand(CommandLine::parse(arguments.mid(1)).command);
}

int RunDatabaseCommand(const QStringList& arguments, std::FILE* in, std::FILE* out, std::FILE* err)
{
    const CommandLine::Parsed a = CommandLine::parse(arguments.mid(1));
    if (a.command == CommandLine::Command::ListDsn) {
        QStringList names = GetDSNsAndDrivers();
        // GetDSNsAndDrivers() puts its entry for no data source first in every case, so the list
        // is not empty here.
        names.removeFirst();   // "(None)"
        for (const QString& n : names)
            print(out, n);
        return 0;
    }
    if (a.command == CommandLine::Command::Verify) {
        const UpsizeTarget t = StoredDataSource();
        const ConnectionTest test = TestConnection(t.dsn, t.uid, t.password);
        if (!test.ok())
            printRecords(err, test);
        print(test.ok() ? out : err, verifyText(t.dsn, test));
        return test.ok() ? 0 : 1;
    }
    if (a.command == CommandLine::Command::Upsize)
        return upsize(out, err);
    if (a.command == CommandLine::Command::UpsizeUnconfirmed) {
        print(err, QStringLiteral("The upsizing moves the embedded database to the data source for good; "
                                  "confirm with: admin --upsize --yes"));
        return 2;
    }
    if (a.command == CommandLine::Command::Odbc) {
        const QString dsn = a.dsn;
        const QString uid = a.uid;
        // Tested before the password is read, so a wrong call does not wait for input. "(None)" is
        // a list entry and not the name of a data source.
        if (dsn.isEmpty() || dsn == NoDataSource)
            return usage(err);
        QString password;
        if (!readPassword(in, err, &password)) {
            print(err, QStringLiteral("The password could not be read from standard input."));
            return 1;
        }
        // Nothing is stored until this test succeeds, which is what makes the message about
        // unchanged settings true.
        const ConnectionTest test = TestConnection(dsn, uid, password);
        if (!test.ok()) {
            printRecords(err, test);
            print(err, verifyText(dsn, test));
            print(err, QStringLiteral("The settings are unchanged."));
            return 1;
        }
        QString error;
        if (!StoreDataSource({dsn, uid, password}, &error)) {
            print(err, error);
            return 1;
        }
        print(out, verifyText(dsn, test));
        return 0;
    }
    return usage(err);
}
