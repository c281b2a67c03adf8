// What a stranger can learn and do on a fresh installation, through the
// real server and the links and forms of its pages: how long a login takes
// to fail, and what the registration form takes.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <iostream>

namespace {

using namespace e2e;

// A link or form address of a page as a request target.
QByteArray targetOf(const QString& address)
{
    QString path = QUrl(address).path(QUrl::FullyEncoded);
    const QString query = QUrl(address).query(QUrl::FullyEncoded);
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    return (query.isEmpty() ? path : path + QLatin1Char('?') + query).toUtf8();
}

// The address of the first form of the page.
QByteArray formTarget(const QByteArray& page)
{
    static const QRegularExpression form(QStringLiteral("<form[^>]*action=\"([^\"]*)\""), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(QString::fromUtf8(page));
    return m.hasMatch() ? targetOf(m.captured(1)) : QByteArray();
}

// The address of the link whose text is `text`.
QByteArray linkTarget(const QByteArray& page, const QString& text)
{
    const QRegularExpression link(QStringLiteral("<a[^>]*href=\"([^\"]*)\"[^>]*>") + QRegularExpression::escape(text) + QStringLiteral("</a>"),
                                  QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = link.match(QString::fromUtf8(page));
    return m.hasMatch() ? targetOf(m.captured(1)) : QByteArray();
}

QByteArray encoded(const QString& value) { return QUrl::toPercentEncoding(value); }

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

class StrangersTest : public ServerTest {};

TEST_F(StrangersTest, UnknownAndKnownLoginsFailInAboutTheSameTime)
{
    const QByteArray login = formTarget(get("/~admin"));
    ASSERT_FALSE(login.isEmpty());
    const auto timed = [&](const QByteArray& body) {
        QElapsedTimer t;
        t.start();
        const QByteArray a = post(login, body);
        EXPECT_FALSE(a.contains("PX-Pass=")) << body.toStdString();
        return double(t.nsecsElapsed()) / 1e6;
    };
    timed("Name=nobody&Pass=warm-up");   // the first unknown login makes the hash it is checked against
    QList<double> known, unknown;
    // Four of each, in turns: under the limits of one login and one address.
    for (int i = 0; i < 4; ++i) {
        known << timed("Name=admin&Pass=wrong" + QByteArray::number(i));
        unknown << timed("Name=nobody" + QByteArray::number(i) + "&Pass=wrong");
    }
    std::cout << "login failure, median ms: known " << median(known) << ", unknown " << median(unknown) << std::endl;
    // A generous bound for a loaded machine; without the hash an unknown
    // login was answered a hundred times faster.
    EXPECT_GT(median(unknown), 0.5 * median(known));
    EXPECT_LT(median(unknown), 2.0 * median(known));
}

TEST_F(StrangersTest, TheRegistrationFormNamesItsBoardRefusesInvisibleLoginsAndIsLimited)
{
    const QByteArray newUser = linkTarget(get("/~admin"), QStringLiteral("Register as a new user"));
    ASSERT_FALSE(newUser.isEmpty());
    const QByteArray action = formTarget(get(newUser));
    EXPECT_TRUE(action.endsWith("/~admin/newuser")) << action.toStdString();

    const char* const Accepted = "Set-Cookie: PX-Pass=";
    const char* const Invisible = "no control or invisible characters";
    const char* const Taken = "That login name is taken";
    const char* const TooMany = "Too many registrations came from your address";
    struct Case {
        QString login;
        QString lastName;
        const char* answer;
    } cases[] = {
        {QStringLiteral("admin\u200B"), QStringLiteral("Roe"), Invisible},
        {QStringLiteral("nimda\u202E"), QStringLiteral("Roe"), Invisible},
        {QStringLiteral("\u2066carol"), QStringLiteral("Roe"), Invisible},
        {QStringLiteral("carol"), QStringLiteral("\u202Eeor"), Invisible},
        {QStringLiteral("\uFF41\uFF44\uFF4D\uFF49\uFF4E"), QStringLiteral("Roe"), Taken},   // full-width "admin"
        {QStringLiteral("ADMIN"), QStringLiteral("Roe"), Taken},
        {QStringLiteral("carol"), QStringLiteral("Roe"), Accepted},   // the third counted
        {QStringLiteral("dave"), QStringLiteral("Roe"), Accepted},
        {QStringLiteral("erin"), QStringLiteral("Roe"), Accepted},    // the fifth
        {QStringLiteral("frank"), QStringLiteral("Roe"), TooMany},
        {QStringLiteral("admin"), QStringLiteral("Roe"), TooMany},    // "taken" is not told any more
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login.toStdString());
        const QByteArray body = "LOGIN=" + encoded(c.login) + "&FIRSTNAME=Stranger&LASTNAME=" + encoded(c.lastName)
            + "&PASSWORD1=Long%20phrase%2042&PASSWORD2=Long%20phrase%2042&EMAIL=s" + QByteArray::number(++n)
            + "%40example.com&LAYOUT=0";
        const QByteArray a = post(action, body);
        EXPECT_TRUE(a.contains(c.answer)) << a.left(1500).toStdString();
    }
    // Only the accepted logins exist afterwards.
    for (const char* name : {"carol", "dave", "erin"})
        EXPECT_TRUE(post(formTarget(get("/~admin")), "Name=" + QByteArray(name) + "&Pass=Long%20phrase%2042").contains("PX-Pass=")) << name;
    EXPECT_FALSE(post(formTarget(get("/~admin")), "Name=frank&Pass=Long%20phrase%2042").contains("PX-Pass="));
}

}   // namespace
