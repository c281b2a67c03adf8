// Registration against the real server: the answer, the login cookies and
// the welcome mail as an SMTP server receives it.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

using namespace e2e;

// The shared mail sink, with the received messages read back.
class Sink : public MailSink {
public:
    // The messages received so far, waiting up to 30 s for at least `n`.
    QList<QJsonObject> mails(int n)
    {
        QElapsedTimer t;
        t.start();
        QList<QJsonObject> out;
        do {
            // The whole file is read anew on each pass, so messages from the pass before would be
            // counted twice.
            out.clear();
            QFile f(file());
            // A file that cannot be opened counts as no mail yet, and the wait goes on.
            if (f.open(QIODevice::ReadOnly))
                for (const QByteArray& line : f.readAll().split('\n'))
                    if (!line.trimmed().isEmpty())
                        out << QJsonDocument::fromJson(line).object();
            if (out.size() >= n)
                break;
            QThread::msleep(200);
        } while (t.elapsed() < 30000);
        // When the time runs out, the result may hold fewer than n messages; it may also hold
        // more. The callers therefore compare the size exactly.
        return out;
    }
};

QByteArray cookiesOf(const QByteArray& answer)
{
    QList<QByteArray> pairs;
    // The 12 skips "Set-Cookie: ", and the cut at the semicolon drops the attributes: "Set-Cookie:
    // PX-User=nina; path=/" gives "PX-User=nina". The result has the form of a Cookie header value
    // and is empty when neither cookie was set.
    for (const QByteArray& line : answer.split('\n'))
        if (line.startsWith("Set-Cookie: PX-User=") || line.startsWith("Set-Cookie: PX-Pass="))
            pairs << line.mid(12).split(';').first().trimmed();
    return pairs.join("; ");
}

// Board 2 "main" lets users choose their password; board 3 "check" mails a
// generated one. Mail goes to a sink on a loopback port.
class RegistrationE2eTest : public ServerTest {
protected:
    void prepare() override
    {
        // The same port goes to the sink and into the server's settings, so both must use this one
        // value.
        const int mailPort = freePort();
        ASSERT_TRUE(sink.start(mailPort)) << "the SMTP sink (python3-aiosmtpd) did not start";
        QFile ini(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ini.open(QIODevice::Append));
        ini.write(QStringLiteral("[Email]\nServer=127.0.0.1:%1\n").arg(mailPort).toUtf8());
        ini.close();
        // The installation carries the shipped welcome mail template.
        ASSERT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("HTML/WELCOME.TXT"))));
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, AuthMode, Manager) VALUES "
                           "(2, 'main', 'Main board', 0, 'boss@example.com')"));
        // EmailVerify is the setting that sets this board apart from board 2, whose row leaves it
        // out.
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, AuthMode, Manager, EmailVerify) VALUES "
                           "(3, 'check', 'Checked board', 0, 'boss@example.com', 1)"));
    }

    // A member, so that it keeps running after prepare() while the test sends requests and reads
    // the mail.
    Sink sink;
};

TEST_F(RegistrationE2eTest, AChosenPasswordLogsInAtOnceAndIsNeverMailed)
{
    const QByteArray a = post("/~main/newuser", "LOGIN=nina&FIRSTNAME=Nina&LASTNAME=New&PASSWORD1=Secret%20phrase%2099"
                                                "&PASSWORD2=Secret%20phrase%2099&EMAIL=nina%40example.com&LAYOUT=0");
    ASSERT_TRUE(a.startsWith("HTTP/1.0 200")) << a.toStdString();
    ASSERT_TRUE(a.contains("PX-Pass=")) << a.toStdString();
    EXPECT_TRUE(a.contains("HttpOnly"));
    // Uses only the cookies of the registration answer, with no login in between, which shows that
    // the new user is logged in at once.
    EXPECT_TRUE(get("/~main/profile", cookiesOf(a)).contains("Your profile"));

    const QList<QJsonObject> mails = sink.mails(1);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_EQ(mails[0][QLatin1String("to")].toArray().first().toString(), QStringLiteral("nina@example.com"));
    const QString data = mails[0][QLatin1String("data")].toString();
    EXPECT_TRUE(data.contains(QLatin1String("(the password you chose)"))) << data.toStdString();
    // Looks for a part of the password in any letter case, so a shortened or recased copy in the
    // mail is found too.
    EXPECT_FALSE(data.contains(QLatin1String("Secret phrase"), Qt::CaseInsensitive)) << data.toStdString();
    EXPECT_FALSE(log("parlorix.log").contains(QLatin1String("Secret phrase"), Qt::CaseInsensitive));
}

TEST_F(RegistrationE2eTest, TheMailedPasswordLogsInAndConfirmsTheAddress)
{
    const QByteArray a = post("/~check/newuser", "LOGIN=vera&FIRSTNAME=Vera&LASTNAME=Check&EMAIL=vera%40example.com");
    ASSERT_TRUE(a.contains("Your password is on its way")) << a.toStdString();
    // An answer that already logged vera in would make the mailed password pointless as proof of
    // her address.
    EXPECT_FALSE(a.contains("Set-Cookie: PX-Pass"));

    const QList<QJsonObject> mails = sink.mails(1);
    ASSERT_EQ(mails.size(), 1);
    const QString data = mails[0][QLatin1String("data")].toString();
    // Takes the run of non-blank characters after the label and its spaces. The form sent no
    // password, so the mail is the test's only source for it.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Password: +(\\S+)")).match(data);
    ASSERT_TRUE(m.hasMatch()) << data.toStdString();
    const QByteArray cookies = login("check", "vera", m.captured(1).toUtf8());
    ASSERT_TRUE(cookies.contains("PX-Pass=")) << data.toStdString();
    EXPECT_TRUE(get("/~check/profile", cookies).contains("Your profile"));
}

}   // namespace
