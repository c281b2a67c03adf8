// A fresh installation starts with the conference "General", and the
// administrator adds and edits conferences over HTTP.
#include "QtPrinters.h"
#include "E2eSupport.h"

namespace {

using namespace e2e;

class FirstConferenceTest : public ServerTest {};

TEST_F(FirstConferenceTest, FreshInstallationHasGeneralAndTakesNewConferences)
{
    // The returned cookies are the administrator's session and go with each request below that
    // needs it.
    const QByteArray cookies = login("admin", "admin", "s3cret");
    ASSERT_TRUE(cookies.contains("PX-Pass=")) << cookies.toStdString();

    // Conference 1 is the one the server made by itself. The comparison minds case, so "General"
    // and "general" are two separate values on the form.
    const QByteArray general = get("/~admin/confedit?1", cookies);
    EXPECT_TRUE(general.startsWith("HTTP/1.0 200 OK")) << general.left(300).toStdString();
    EXPECT_TRUE(general.contains("value=\"General\"")) << general.toStdString();
    EXPECT_TRUE(general.contains("value=\"general\""));

    // The plus sign is form encoding for a space, hence "Garden chat" in the answer.
    const QByteArray added = post("/~admin/addconference?new", "name=Garden+chat&description=Plants&mods=0&autoVerify=1", cookies);
    EXPECT_TRUE(added.contains("<b>Garden chat</b>")) << added.toStdString();
    // The new conference takes the next number, 2.
    const QByteArray garden = get("/~admin/confedit?2", cookies);
    EXPECT_TRUE(garden.contains("value=\"Garden chat\"")) << garden.left(600).toStdString();

    // Nobody without a login reaches the form.
    EXPECT_FALSE(exchange(port, "GET /~admin/confedit?1 HTTP/1.0\r\n\r\n").contains("value=\"General\""));

    // The logs are read once the server has ended, when it can write nothing more to them.
    ASSERT_TRUE(stopServer());
    EXPECT_TRUE(log("parlorix.log").contains(QStringLiteral("Added the first conference \"General\"")));
    EXPECT_TRUE(log("parlorix.log").contains(QStringLiteral("added new conference: Garden chat")));
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR")));
}

}   // namespace
