// Nothing changes unless the user meant it, against the real pxserver over
// HTTP: every command that changes something, asked for by a link (a GET
// with the form's fields in the query string) or by a form on another site
// (a POST with a foreign Origin), leaves the database, the files and the
// settings as they were and answers 204 (or shows its form); the same POST
// from the board's own pages does its work.
#include "QtPrinters.h"
#include "E2eSupport.h"
#include "server/data/User.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>

#include <functional>

namespace {

using namespace e2e;

using Fields = QList<std::pair<QString, QString>>;

QByteArray encode(const Fields& fields)
{
    QByteArray body;
    for (const auto& [k, v] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v);
    }
    return body;
}

int status(const QByteArray& answer) { return answer.mid(9, 3).toInt(); }

// The lines of `after` that `before` does not have, and the other way round.
std::string difference(const QString& before, const QString& after)
{
    const QStringList a = before.split(QLatin1Char('\n')), b = after.split(QLatin1Char('\n'));
    QStringList out;
    for (const QString& line : a)
        if (!b.contains(line))
            out << QStringLiteral("- ") + line;
    for (const QString& line : b)
        if (!a.contains(line))
            out << QStringLiteral("+ ") + line;
    return out.join(QLatin1Char('\n')).toStdString();
}

class ChangeGuardE2e : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        if (HasFatalFailure())
            return;
        cookie = login("admin", "admin", "s3cret");
        ASSERT_TRUE(cookie.contains("PX-Pass=")) << cookie.toStdString();
        // A topic to attach files to.
        const QByteArray topic = send("POST", "/~admin/msgdone", encode(topicFields("First topic")), ownOrigin());
        ASSERT_EQ(status(topic), 200) << topic.left(400).toStdString();
    }

    static Fields topicFields(const QString& subject)
    {
        return {{QStringLiteral("forumid"), QStringLiteral("1")},
                {QStringLiteral("SUBJECT"), subject},
                {QStringLiteral("BODY"), QStringLiteral("Hello")}};
    }

    QByteArray ownOrigin() const { return "http://localhost:" + QByteArray::number(port); }

    // One request with the administrator's cookies; `origin` empty for none.
    QByteArray send(const QByteArray& method, const QByteArray& target, const QByteArray& body, const QByteArray& origin,
                    const QByteArray& contentType = "application/x-www-form-urlencoded", bool withCookie = true)
    {
        QByteArray head = method + ' ' + target + " HTTP/1.0\r\nHost: localhost:" + QByteArray::number(port) + "\r\n";
        if (withCookie)
            head += "Cookie: " + cookie + "\r\n";
        if (!origin.isEmpty())
            head += "Origin: " + origin + "\r\n";
        if (method == "POST")
            head += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        return exchange(port, head + "\r\n" + (method == "POST" ? body : QByteArray()));
    }

    // What a change could touch: every row of the database (but the counts
    // and dates that any visit moves), every file of the installation with
    // its content (but the logs, the database files and the answer copy),
    // and the settings file (but the request count and the daily mail's mark).
    QString snapshot() const
    {
        QString out;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("guard-dump"));
            db.setDatabaseName(root.filePath(QStringLiteral("bin/PARLORIX.DB")));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (!db.open())
                return QStringLiteral("cannot open the database");
            QStringList tables = db.tables();
            tables.sort();
            static const QStringList skipped = {QStringLiteral("LastLogin"), QStringLiteral("TotalConnects"),
                                                QStringLiteral("TimesRead"), QStringLiteral("LastAccessDate")};
            for (const QString& table : tables) {
                // Queued mail leaves the table as the worker sends it,
                // whatever the request did.
                if (table.compare(QLatin1String("MailQueue"), Qt::CaseInsensitive) == 0)
                    continue;
                // The search indexes' segments are merged in the background
                // whenever enough of them pile up; what the indexes hold is
                // compared through the index tables themselves.
                if (table.startsWith(QLatin1String("MsgSearch"), Qt::CaseInsensitive)
                    && (table.endsWith(QLatin1String("_data"), Qt::CaseInsensitive)
                        || table.endsWith(QLatin1String("_idx"), Qt::CaseInsensitive)))
                    continue;
                QSqlQuery q(db);
                q.exec(QStringLiteral("SELECT * FROM \"%1\"").arg(table));
                QStringList rows;
                while (q.next()) {
                    const QSqlRecord r = q.record();
                    QStringList values;
                    for (int i = 0; i < r.count(); ++i)
                        if (!skipped.contains(r.fieldName(i), Qt::CaseInsensitive))
                            values << r.fieldName(i) + QLatin1Char('=') + r.value(i).toString();
                    rows << values.join(QLatin1Char('|'));
                }
                rows.sort();
                out += QStringLiteral("[") + table + QStringLiteral("]\n") + rows.join(QLatin1Char('\n')) + QLatin1Char('\n');
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("guard-dump"));
        QStringList files;
        QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = QDir(root.path()).relativeFilePath(path);
            if (relative.startsWith(QLatin1String("logs/")) || relative.startsWith(QLatin1String("bin/PARLORIX.DB"))
                || relative == QLatin1String("bin/work/output.txt")
                // the settings file being replaced by the request counter
                || relative.startsWith(QLatin1String("parlorix.ini.tmp."))
                // the nightly compaction's copies, when the test runs in its hour
                || relative.startsWith(QLatin1String("bin/BACKUP.DB")) || relative.startsWith(QLatin1String("bin/PARLORIXNEW.DB")))
                continue;
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            QByteArray bytes = f.readAll();
            if (relative == QLatin1String("parlorix.ini")) {
                // Setting by setting, so that a difference names the value.
                // The request count and the daily mail's first-run mark
                // move by themselves; a section header only appears with
                // its first key, which is what names the change.
                for (const QByteArray& line : bytes.split('\n'))
                    if (!line.trimmed().isEmpty() && !line.startsWith("Requests=") && !line.startsWith("LastNotify=")
                        && !line.startsWith('['))
                        files << QStringLiteral("parlorix.ini: ") + QString::fromUtf8(line.trimmed());
                continue;
            }
            files << relative + QLatin1Char(' ')
                    + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
        }
        files.sort();
        return out + files.join(QLatin1Char('\n'));
    }

    QByteArray cookie;
};

// A multipart body with one file, as the attach-file form sends it.
const QByteArray Boundary = "pxGuardBoundary";
QByteArray attachment()
{
    QByteArray body;
    body += "--" + Boundary + "\r\nContent-Disposition: form-data; name=\"DESC\"\r\n\r\nNotes\r\n";
    body += "--" + Boundary + "\r\nContent-Disposition: form-data; name=\"TYPE\"\r\n\r\n1\r\n";
    body += "--" + Boundary + "\r\nContent-Disposition: form-data; name=\"upl-file\"; filename=\"notes.txt\"\r\n"
                              "Content-Type: text/plain\r\n\r\nSome notes.\r\n";
    body += "--" + Boundary + "--\r\n";
    return body;
}

TEST_F(ChangeGuardE2e, LinksAndForeignFormsChangeNothingOwnFormsDo)
{
    struct Case {
        const char* name;
        QByteArray path;   // with the query string of the command itself
        Fields fields;
        int refused;                                            // the answer to a link and to a foreign form
        std::function<bool(const QByteArray& answer)> worked;   // after the own form
        bool multipart = false;
    };
    const auto contains = [](const char* text) { return [text](const QByteArray& a) { return a.contains(text); }; };
    const QList<Case> cases = {
        {"msgdone", "/~admin/msgdone", topicFields(QStringLiteral("Second topic")), 204, contains("Second topic")},
        {"preview with a word for the dictionary", "/~admin/preview", {{QStringLiteral("forumid"), QStringLiteral("1")}, {QStringLiteral("SUBJECT"), QStringLiteral("Spelt")}, {QStringLiteral("BODY"), QStringLiteral("Zwrglbrm")}, {QStringLiteral("ADD"), QStringLiteral("1")}, {QStringLiteral("BADWORD"), QStringLiteral("Zwrglbrm")}}, 204, [this](const QByteArray&) { return file(QStringLiteral("bin/custom.dic")).contains(QLatin1String("Zwrglbrm")); }},
        {"upfile", "/~admin/upfile?1,1", {}, 204, [this](const QByteArray&) { return QFileInfo::exists(root.filePath(QStringLiteral("upload/notes.txt"))); }, true},
        {"addconference", "/~admin/addconference?new", {{QStringLiteral("name"), QStringLiteral("Cooking")}, {QStringLiteral("description"), QStringLiteral("Food")}, {QStringLiteral("mods"), QStringLiteral("0")}}, 204, contains("<b>Cooking</b>")},
        {"confeditsave", "/~admin/confeditsave?1", {{QStringLiteral("name"), QStringLiteral("Renamed")}, {QStringLiteral("description"), QStringLiteral("New words")}, {QStringLiteral("archiveThreshold"), QStringLiteral("0")}, {QStringLiteral("archiveDays"), QStringLiteral("0")}, {QStringLiteral("attachmentFileLimit"), QStringLiteral("2")}, {QStringLiteral("attachmentSizeLimit"), QStringLiteral("1000")}, {QStringLiteral("mods"), QStringLiteral("0")}}, 204, [this](const QByteArray&) { return get("/~admin/confedit?1", cookie).contains("value=\"Renamed\""); }},
        // The order page shows its form to a link and to a foreign form.
        {"conforder", "/~admin/conforder", {{QStringLiteral("1"), QStringLiteral("7")}, {QStringLiteral("2"), QStringLiteral("3")}}, 200, contains("Your changes have been saved!")},
        {"markread", "/~admin/markread?0", {}, 204, contains("All messages of this board are marked read.")},
        // A reminder from elsewhere: 204; a link is an ordinary visit.
        {"epass", "/~admin/", {{QStringLiteral("Name"), QStringLiteral("admin")}, {QStringLiteral("epass"), QStringLiteral("1")}}, 204, [this](const QByteArray&) { return log("parlorix.log").contains(QStringLiteral("Password reminder")); }},
        {"pleasedie", "/~admin/pleasedie", {{QStringLiteral("really"), QStringLiteral("1")}}, 204, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = c.multipart ? attachment() : encode(c.fields);
        const QByteArray type = c.multipart ? "multipart/form-data; boundary=" + Boundary : "application/x-www-form-urlencoded";
        const QString before = snapshot();

        // A link or an image: the form's fields in the query string.
        QByteArray target = c.path;
        if (!c.fields.isEmpty())
            target += (target.contains('?') ? '&' : '?') + encode(c.fields);
        const QByteArray viaLink = send("GET", target, QByteArray(), QByteArray());
        if (qstrcmp(c.name, "epass") == 0)
            EXPECT_EQ(status(viaLink), 200) << viaLink.left(300).toStdString();
        else
            EXPECT_EQ(status(viaLink), c.refused) << viaLink.left(300).toStdString();
        EXPECT_EQ(difference(before, snapshot()), std::string());

        // A form on another site, and one whose origin is hidden.
        for (const QByteArray& origin : {QByteArray("http://evil.example"), QByteArray("null"),
                                         "http://localhost:" + QByteArray::number(port + 1)}) {
            const QByteArray foreign = send("POST", c.path, body, origin, type);
            EXPECT_EQ(status(foreign), c.refused) << origin.toStdString() << "\n"
                                                  << foreign.left(300).toStdString();
            EXPECT_FALSE(foreign.contains("Your changes have been saved!"));
        }
        EXPECT_EQ(difference(before, snapshot()), std::string());
        EXPECT_EQ(server.state(), QProcess::Running);

        // The board's own form.
        if (!c.worked)
            continue;
        const QByteArray own = send("POST", c.path, body, ownOrigin(), type);
        EXPECT_NE(status(own), 204) << own.left(300).toStdString();
        EXPECT_TRUE(c.worked(own)) << own.left(2000).toStdString();
        EXPECT_NE(snapshot(), before);
    }

    // Log off: a link or a foreign form only expires this browser's cookies,
    // which keep working for a browser that still sends them.
    for (const QByteArray& origin : {QByteArray(), QByteArray("http://evil.example")}) {
        const QByteArray off = send(origin.isEmpty() ? "GET" : "POST", "/~admin/logoff", QByteArray(), origin);
        EXPECT_EQ(status(off), 302);
        EXPECT_TRUE(off.contains("Set-Cookie: PX-Pass=; ")) << off.toStdString();
        const QByteArray page = get("/~admin/", cookie);
        EXPECT_EQ(status(page), 200);
        EXPECT_FALSE(page.contains("Please log in")) << origin.toStdString() << "\n"
                                                     << page.left(1500).toStdString();
    }

    // A login form from elsewhere logs nobody in; the board's own does.
    for (const QByteArray& origin : {QByteArray("http://evil.example"), ownOrigin()}) {
        const QByteArray answer = send("POST", "/~admin/login", "Name=admin&Pass=s3cret", origin,
                                       "application/x-www-form-urlencoded", false);
        EXPECT_EQ(answer.contains("Set-Cookie: PX-Pass="), origin == ownOrigin()) << answer.left(400).toStdString();
    }
    const QByteArray viaLink = send("GET", "/~admin/login?Name=admin&Pass=s3cret", QByteArray(), QByteArray(),
                                    QByteArray(), false);
    EXPECT_FALSE(viaLink.contains("Set-Cookie: PX-Pass=")) << viaLink.left(400).toStdString();

    // The administrator's own stop form stops the server, with an answer.
    const QByteArray stop = send("POST", "/~admin/pleasedie", "really=1", ownOrigin());
    EXPECT_EQ(status(stop), 204) << stop.toStdString();
    EXPECT_TRUE(server.waitForFinished(10000));
}

// The error log after the login: its last lines for a system administrator,
// "204 No Response" for any other user; and a page that refuses without a
// word of its own still answers.
class ErrorLogE2e : public ServerTest {
protected:
    void prepare() override
    {
        sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Email, Password, BoardID) "
                           "VALUES (50, 'pat', 'Pat', 'Plain', 'pat@example.org', ?, 1)"),
            {HashPassword(QStringLiteral("pat-pass"))});
        sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, 50)"));
        write(QStringLiteral("logs/error.log"), "12/1/2026 10:00:00 AM Parlorix 3.0,ERROR #5: an old failure\r\n");
    }
};

TEST_F(ErrorLogE2e, ForSystemAdministratorsAfterTheLogin)
{
    const QByteArray admin = login("admin", "admin", "s3cret");
    const QByteArray pat = login("admin", "pat", "pat-pass");
    ASSERT_TRUE(pat.contains("PX-Pass=")) << pat.toStdString();

    const QByteArray shown = get("/~admin/errorlog", admin);
    EXPECT_EQ(status(shown), 200);
    EXPECT_TRUE(shown.contains("an old failure")) << shown.left(600).toStdString();
    EXPECT_EQ(status(get("/~admin/errorlog", pat)), 204);
    const QByteArray anonymous = get("/~admin/errorlog");
    EXPECT_FALSE(anonymous.contains("an old failure"));
    EXPECT_TRUE(anonymous.contains("Please log in")) << anonymous.left(600).toStdString();

    // A plain user's stop and a page asked for without what it needs: 204.
    EXPECT_EQ(status(post("/~admin/pleasedie", "really=1", pat)), 204);
    const QByteArray bare = get("/~admin/confedit", admin + "; PX-BoardId=1");
    EXPECT_EQ(status(bare), 204) << bare.toStdString();
    EXPECT_EQ(server.state(), QProcess::Running);
}

}   // namespace
