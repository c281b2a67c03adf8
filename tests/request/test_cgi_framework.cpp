#include "QtPrinters.h"
#include "data/DataFixture.h"
#include "platform/webserver/WebRequest.h"
#include "server/request/CGIFramework.h"
#include "server/settings/Settings.h"

#include <QDir>
#include <QFile>
#include <functional>

namespace {

// A temporary installation whose spool folder is "<root>/spool"; profile
// files are written there and read through InitializeCGI.
class CgiFrameworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetRequest();
        WebServerActive = false;
        oWebServer = nullptr;
        spool = folder.path(QStringLiteral("spool"));
        QDir().mkpath(spool);
        QDir().mkpath(Paths::workFolder());
        ValueAdd(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("CGI Spool"), Registry::String, spool);
    }
    void TearDown() override
    {
        oWebServer = nullptr;
        WebServerActive = false;
        ResetRequest();
    }

    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // Runs InitializeCGI on a profile file made of a [CGI] section, a [System]
    // section and any further sections.
    void run(const QStringList& cgi, const QStringList& system = {QStringLiteral("Output File=out.txt")},
             const QString& more = QString())
    {
        const QString text = QStringLiteral("[CGI]\r\n") + cgi.join(QStringLiteral("\r\n"))
                             + QStringLiteral("\r\n[System]\r\n") + system.join(QStringLiteral("\r\n"))
                             + QStringLiteral("\r\n") + more;
        write(spool + QStringLiteral("/req.ini"), text.toUtf8());
        ResetRequest();
        CGI_CommandLine = spool + QStringLiteral("/req.ini");
        InitializeCGI();
    }

    // "[name]" and `count` keys "<prefix>N=<value of N>".
    static QString section(const QString& name, int count, const QString& prefix,
                           const std::function<QString(int)>& value)
    {
        QString s = QLatin1Char('[') + name + QStringLiteral("]\r\n");
        for (int i = 0; i < count; ++i)
            s += prefix + QString::number(i) + QLatin1Char('=') + value(i) + QStringLiteral("\r\n");
        return s;
    }

    DataFolder folder;
    QString spool;
};

QString response() { return QString::fromUtf8(g_request.response.Bytes()); }

TEST_F(CgiFrameworkTest, ProfileFillsRequestVariables)
{
    QString windowsSpool = spool;
    windowsSpool.replace(QLatin1Char('/'), QLatin1Char('\\'));
    run({QStringLiteral("Server Software=Apex/1.2"), QStringLiteral("Request Method=POST"),
         QStringLiteral("Request Keep-Alive=Yes"), QStringLiteral("Logical Path=/px/board"),
         QStringLiteral("Query String=a=1&b=2"), QStringLiteral("Referer=http://x/"),
         QStringLiteral("Authenticated Username=ann"), QStringLiteral("Content Length=12"),
         QStringLiteral("Server Port=8080")},
        {QStringLiteral("Content File=C:") + windowsSpool + QStringLiteral("\\in\\body.dat"),
         QStringLiteral("Output File=out\\answer.txt"), QStringLiteral("GMT Offset=-18000"),
         QStringLiteral("Debug Mode=No")});

    EXPECT_EQ(CGI_ProfileFile, spool + QStringLiteral("/req.ini"));
    EXPECT_EQ(CGI_ServerSoftware, QStringLiteral("Apex/1.2"));
    EXPECT_EQ(CGI_RequestMethod, QStringLiteral("POST"));
    EXPECT_TRUE(CGI_RequestKeepAlive);
    EXPECT_EQ(CGI_LogicalPath, QStringLiteral("/px/board"));
    EXPECT_EQ(CGI_QueryString, QStringLiteral("a=1&b=2"));
    EXPECT_EQ(CGI_Referer, QStringLiteral("http://x/"));
    EXPECT_EQ(CGI_AuthUser, QStringLiteral("ann"));
    EXPECT_EQ(CGI_ContentLength, 12);
    EXPECT_EQ(CGI_ServerPort, 8080);
    EXPECT_EQ(CGI_ContentFile, spool + QStringLiteral("/in/body.dat"));
    EXPECT_EQ(CGI_OutputFile, spool + QStringLiteral("/out/answer.txt"));
    EXPECT_DOUBLE_EQ(CGI_GMTOffset, -18000.0 / 86400.0);
    EXPECT_FALSE(CGI_DebugMode);
    EXPECT_EQ(folder.errors(), QString());
}

TEST_F(CgiFrameworkTest, EmptyNumbersAndLowerCaseYes)
{
    run({QStringLiteral("Server Port="), QStringLiteral("Content Length="), QStringLiteral("Request Keep-Alive=yes")},
        {QStringLiteral("Output File=out.txt"), QStringLiteral("Debug Mode=Yes")});
    EXPECT_EQ(CGI_ServerPort, -1);
    EXPECT_EQ(CGI_ContentLength, 0);
    EXPECT_FALSE(CGI_RequestKeepAlive);
    EXPECT_TRUE(CGI_DebugMode);
    EXPECT_DOUBLE_EQ(CGI_GMTOffset, 0.0);
}

TEST_F(CgiFrameworkTest, BadNumberEndsReadingWithWhatWasRead)
{
    run({QStringLiteral("Content Type=text/plain"), QStringLiteral("Server Port=http")}, {QStringLiteral("Output File=out.txt")},
        QStringLiteral("[Form Literal]\r\nname=x\r\n"));
    EXPECT_EQ(CGI_ContentType, QStringLiteral("text/plain"));
    EXPECT_EQ(CGI_OutputFile, QString());
    EXPECT_TRUE(g_request.formTuples.isEmpty());
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("InitializeCGI")));
}

TEST_F(CgiFrameworkTest, MalformedProfileIsReadAsFarAsItGoes)
{
    const QByteArray text = QByteArray("\xff\xfe garbage\r\n[CGI\r\nno equals sign\r\n[CGI]\r\n=orphan\r\n")
                            + "Logical Path=/px\r\n[System]\r\nOutput File=out.txt\r\n"
                              "[Form Literal]\r\nname=x\r\n[Form Huge]\r\nbig=12\r\n[Form File]\r\nf=[up.bin] 3 a b [c]\r\n";
    write(spool + QStringLiteral("/bad.ini"), text);
    CGI_CommandLine = QStringLiteral("bad.ini");
    InitializeCGI();
    EXPECT_EQ(CGI_LogicalPath, QStringLiteral("/px"));
    ASSERT_EQ(g_request.formTuples.size(), 1);
    EXPECT_TRUE(g_request.hugeTuples.isEmpty());
    EXPECT_TRUE(g_request.fileTuples.isEmpty());   // not read after the failing section
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("GetFormTuples")));
}

TEST_F(CgiFrameworkTest, ProfileIsReadOncePerRequest)
{
    run({QStringLiteral("Request Method=GET")});
    QFile::remove(CGI_ProfileFile);
    EXPECT_EQ(GetProfile(QStringLiteral("CGI"), QStringLiteral("Request Method")), QStringLiteral("GET"));
    EXPECT_EQ(GetProfile(QStringLiteral("CGI"), QString()), QStringLiteral("Request Method") + QChar(0));

    // The next request under the same name reads the new file.
    run({QStringLiteral("Request Method=POST")});
    EXPECT_EQ(CGI_RequestMethod, QStringLiteral("POST"));
}

TEST_F(CgiFrameworkTest, FormSectionLimits)
{
    const auto literal = [](int i) { return QStringLiteral("v") + QString::number(i); };
    run({}, {QStringLiteral("Output File=out.txt")}, section(QStringLiteral("Form Literal"), 120, QStringLiteral("f"), literal));
    ASSERT_EQ(g_request.formTuples.size(), 100);
    EXPECT_EQ(g_request.formTuples.at(99).key, QStringLiteral("f99"));
    EXPECT_EQ(g_request.formTuples.at(99).value, QStringLiteral("v99"));

    for (int i = 0; i < 20; ++i)
        write(spool + QStringLiteral("/ext") + QString::number(i), "external " + QByteArray::number(i));
    const auto external = [](int i) {
        const QString text = QStringLiteral("external ") + QString::number(i);
        return QStringLiteral("ext") + QString::number(i) + QLatin1Char(' ') + QString::number(text.size());
    };
    run({}, {QStringLiteral("Output File=out.txt")},
        section(QStringLiteral("Form Literal"), 90, QStringLiteral("f"), literal)
            + section(QStringLiteral("Form External"), 20, QStringLiteral("x"), external));
    ASSERT_EQ(g_request.formTuples.size(), 100);
    EXPECT_EQ(g_request.formTuples.at(90).key, QStringLiteral("x0"));
    EXPECT_EQ(g_request.formTuples.at(99).key, QStringLiteral("x9"));
    EXPECT_EQ(g_request.formTuples.at(99).value, QStringLiteral("external 9"));

    const auto huge = [](int i) { return QString::number(i * 100) + QStringLiteral(" 70000"); };
    const auto file = [](int i) {
        return QStringLiteral("[up") + QString::number(i) + QStringLiteral(".bin] 5 image/png binary [my photo.png]");
    };
    run({}, {QStringLiteral("Output File=out.txt")},
        section(QStringLiteral("Form Huge"), 20, QStringLiteral("h"), huge)
            + section(QStringLiteral("Form File"), 17, QStringLiteral("u"), file));
    ASSERT_EQ(g_request.hugeTuples.size(), 16);
    EXPECT_EQ(g_request.hugeTuples.at(15).offset, 1500);
    EXPECT_EQ(g_request.hugeTuples.at(15).length, 70000);
    ASSERT_EQ(g_request.fileTuples.size(), 16);
    const FileTuple& t = g_request.fileTuples.at(15);
    EXPECT_EQ(t.key, QStringLiteral("u15"));
    EXPECT_EQ(t.path, spool + QStringLiteral("/up15.bin"));
    EXPECT_EQ(t.length, 5);
    EXPECT_EQ(t.contentType, QStringLiteral("image/png"));
    EXPECT_EQ(t.transferEncoding, QStringLiteral("binary"));
    EXPECT_EQ(t.clientName, QStringLiteral("my photo.png"));
    EXPECT_EQ(folder.errors(), QString());
}

TEST_F(CgiFrameworkTest, ExternalValueTakesItsLengthAsUtf8)
{
    write(spool + QStringLiteral("/body.txt"), "caf\xc3\xa9 au lait");
    run({}, {QStringLiteral("Output File=out.txt")},
        QStringLiteral("[Form External]\r\nshort=body.txt 5\r\nlong=C:\\body.txt 400\r\n"));
    ASSERT_EQ(g_request.formTuples.size(), 1);   // "C:\body.txt" is "/body.txt", outside the spool
    EXPECT_EQ(g_request.formTuples.at(0).value, QStringLiteral("caf\u00e9"));
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("GetFormTuples")));
}

TEST_F(CgiFrameworkTest, PathsOutsideTheSpoolAreRefused)
{
    write(folder.path(QStringLiteral("secret.txt")), "secret");
    const char* outputs[] = {"..\\secret.txt", "/etc/passwd", "C:\\Windows\\out.txt", "sub/../../secret.txt", "."};
    for (const char* output : outputs) {
        SCOPED_TRACE(output);
        run({QStringLiteral("Request Method=GET")}, {QStringLiteral("Output File=") + QLatin1String(output)});
        EXPECT_EQ(CGI_RequestMethod, QStringLiteral("GET"));
        EXPECT_EQ(CGI_OutputFile, QString());
    }

    run({}, {QStringLiteral("Output File=out.txt")},
        QStringLiteral("[Form Literal]\r\na=1\r\n[Form External]\r\nb=../secret.txt 6\r\n"));
    ASSERT_EQ(g_request.formTuples.size(), 1);
    EXPECT_EQ(g_request.formTuples.at(0).key, QStringLiteral("a"));

    run({}, {QStringLiteral("Output File=out.txt")},
        QStringLiteral("[Form File]\r\nf=[..\\secret.txt] 6 text/plain binary [s.txt]\r\n"));
    EXPECT_TRUE(g_request.fileTuples.isEmpty());

    // A profile file outside the spool is not read at all.
    write(folder.path(QStringLiteral("outside.ini")), "[CGI]\r\nRequest Method=POST\r\n");
    ResetRequest();
    CGI_CommandLine = folder.path(QStringLiteral("outside.ini"));
    InitializeCGI();
    EXPECT_EQ(CGI_ProfileFile, QString());
    EXPECT_EQ(CGI_RequestMethod, QString());
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("InitializeCGI")));
}

TEST_F(CgiFrameworkTest, WithoutSpoolSettingOnlyTheWorkFolderIsAccepted)
{
    ValueDelete(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("CGI Spool"));
    write(Paths::workFolder() + QStringLiteral("/w.ini"), "[CGI]\r\nRequest Method=PUT\r\n[System]\r\nOutput File=o.txt\r\n");
    CGI_CommandLine = QStringLiteral("w.ini");
    InitializeCGI();
    EXPECT_EQ(CGI_RequestMethod, QStringLiteral("PUT"));
    EXPECT_EQ(CGI_OutputFile, Paths::workFolder() + QStringLiteral("/o.txt"));

    run({QStringLiteral("Request Method=GET")});   // written to the former spool folder
    EXPECT_EQ(CGI_RequestMethod, QString());
}

TEST_F(CgiFrameworkTest, CookieComesFromExtraHeaders)
{
    run({}, {QStringLiteral("Output File=out.txt")},
        QStringLiteral("[Accept]\r\ntext/html=Yes\r\n[Extra Headers]\r\nCookie=PX-User=ann; PX-BoardId=4\r\n"
                       "Accept-Language=en\r\n"));
    EXPECT_EQ(CGI_Cookie, QStringLiteral("PX-User=ann; PX-BoardId=4"));
    ASSERT_EQ(g_request.extraHeaders.size(), 2);
    ASSERT_EQ(g_request.acceptTypes.size(), 1);
    EXPECT_EQ(g_request.acceptTypes.at(0).key, QStringLiteral("text/html"));

    CGI_Cookie = QStringLiteral("stale");
    CGI_CommandLine = CGI_ProfileFile;
    write(CGI_ProfileFile, "[System]\r\nOutput File=out.txt\r\n[Extra Headers]\r\nAccept-Language=en\r\n");
    InitializeCGI();
    EXPECT_EQ(CGI_Cookie, QString());
}

TEST(CgiText, UrlDecode)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b", "a b"},
        {"100%%", "100%"},
        {"a+b", "a+b"},
        {"plain text", "plain text"},
        {"%zz", "%zz"},
        {"50%", "50%"},
        {"%4", "%4"},
        {"caf%C3%A9", "caf\u00e9"},
        {"%E9t%E9", "\u00e9t\u00e9"},           // not UTF-8: read as Latin-1
        {"%C3", "\u00c3"},
        {"%F0%9F%98%80", "\U0001F600"},
        {"%2Fx%2fy", "/x/y"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(UrlDecode(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;

    EXPECT_EQ(HexToChar(QStringLiteral("41")), QStringLiteral("A"));
    EXPECT_EQ(HexToChar(QStringLiteral("e9")), QStringLiteral("\u00e9"));
    EXPECT_THROW(HexToChar(QStringLiteral("zz")), RuntimeError);
    EXPECT_THROW(HexToChar(QStringLiteral("4")), RuntimeError);
}

TEST(CgiText, DecodePlusSignsChangesTheCallersText)
{
    QString text = QStringLiteral("a+b+c");
    EXPECT_EQ(DecodePlusSigns(text), QStringLiteral("a b c"));
    EXPECT_EQ(text, QStringLiteral("a b c"));
}

TEST(CgiText, SplitCommandArgs)
{
    const std::pair<const char*, QStringList> cases[] = {
        {"a  b   c", {"a", "b", "c"}},
        {"  single  ", {"single"}},
        {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10  w11 w12", {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9 w10  w11 w12"}},
    };
    for (const auto& [line, args] : cases) {
        CGI_CommandLine = QString::fromUtf8(line);
        EXPECT_EQ(SplitCommandArgs(), args.size()) << line;
        EXPECT_EQ(g_request.args, args) << line;
    }
    CGI_CommandLine = QStringLiteral("   ");
    EXPECT_EQ(SplitCommandArgs(), 0);
    EXPECT_EQ(g_request.args.size(), 9);   // left as the last line made them
    ResetRequest();
}

TEST_F(CgiFrameworkTest, FormFieldsFollowTheRoute)
{
    g_request.formTuples = {{QStringLiteral("name"), QStringLiteral(" x ")},
                            {QStringLiteral("empty"), QString()},
                            {QStringLiteral("opt"), QStringLiteral("1")},
                            {QStringLiteral("opt_1"), QStringLiteral("2")},
                            {QStringLiteral("option"), QStringLiteral("no")},
                            {QStringLiteral("opt_x"), QStringLiteral("no")},
                            {QStringLiteral("OPT_2"), QStringLiteral("3")}};
    EXPECT_EQ(GetFormField(QStringLiteral("Name")), QStringLiteral("x"));
    EXPECT_EQ(GetFormField(QStringLiteral("absent")), QString());
    EXPECT_TRUE(FormFieldPresent(QStringLiteral("EMPTY")));
    EXPECT_FALSE(FormFieldPresent(QStringLiteral("absent")));
    EXPECT_EQ(GetFormFieldValues(QStringLiteral("Opt")), QStringList({"1", "2", "3"}));

    SimpleWebRequest web;
    web.formItems = {{QStringLiteral("name"), QStringLiteral(" x ")},
                     {QStringLiteral("empty"), QString()},
                     {QStringLiteral("opt"), QStringLiteral("1")},
                     {QStringLiteral("opt"), QStringLiteral("2")}};
    WebServerActive = true;
    EXPECT_EQ(GetFormField(QStringLiteral("Name")), QString());   // no request being served
    oWebServer = &web;
    g_request.formTuples.clear();
    EXPECT_EQ(GetFormField(QStringLiteral("Name")), QStringLiteral(" x "));
    EXPECT_FALSE(FormFieldPresent(QStringLiteral("empty")));
    EXPECT_TRUE(FormFieldPresent(QStringLiteral("NAME")));
    EXPECT_EQ(GetFormFieldValues(QStringLiteral("OPT")), QStringList({"1", "2"}));
}

TEST_F(CgiFrameworkTest, InternalRouteFillsFromTheWebRequest)
{
    EXPECT_THROW(InitializeInternal(QStringLiteral("/px")), RuntimeError);

    SimpleWebRequest web;
    web.port = 8081;
    web.cgiVariables = {{QStringLiteral("REQUEST_METHOD"), QStringLiteral("POST")},
                        {QStringLiteral("QUERY_STRING"), QStringLiteral("board=4")},
                        {QStringLiteral("REMOTE_ADDR"), QStringLiteral("127.0.0.1")},
                        {QStringLiteral("REMOTE_USER"), QStringLiteral("ann")},
                        {QStringLiteral("REMOTE_PASSWORD"), QStringLiteral("pw")},
                        {QStringLiteral("AUTH_REALM"), QStringLiteral("Boards")},
                        {QStringLiteral("AUTH_TYPE"), QStringLiteral("Basic")}};
    web.headers = {{QStringLiteral("USER-AGENT"), QStringLiteral("Agent/1")},
                   {QStringLiteral("COOKIE"), QStringLiteral("PX-BoardId=4")},
                   {QStringLiteral("REFERER"), QStringLiteral("http://host/px")}};
    oWebServer = &web;
    ConfigServerName = QStringLiteral("boards.example");
    AdminAddress = QStringLiteral("admin@example");
    g_request.response.WriteLine(QStringLiteral("left over"));

    InitializeInternal(QStringLiteral("/px%20board/t%C3%A9"));
    EXPECT_EQ(CGI_ServerSoftware, QStringLiteral("Parlorix/3.0"));
    EXPECT_EQ(CGI_Version, QStringLiteral("ParlorixInternal/3.0"));
    EXPECT_EQ(CGI_ServerName, QStringLiteral("boards.example"));
    EXPECT_EQ(CGI_ServerAdmin, QStringLiteral("admin@example"));
    EXPECT_EQ(CGI_LogicalPath, QStringLiteral("/px board/t\u00e9"));
    EXPECT_EQ(CGI_ExecutablePath, QStringLiteral("/"));
    EXPECT_EQ(CGI_ServerPort, 8081);
    EXPECT_EQ(CGI_UserAgent, QStringLiteral("Agent/1"));
    EXPECT_EQ(CGI_RemoteHost, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(CGI_RemoteAddress, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(CGI_AuthMethod, QStringLiteral("Basic"));
    EXPECT_EQ(CGI_AuthUser, QStringLiteral("ann"));
    EXPECT_EQ(CGI_AuthPass, QStringLiteral("pw"));
    EXPECT_EQ(CGI_AuthRealm, QStringLiteral("Boards"));
    EXPECT_EQ(CGI_Cookie, QStringLiteral("PX-BoardId=4"));
    EXPECT_EQ(CGI_QueryString, QStringLiteral("board=4"));
    EXPECT_EQ(CGI_RequestMethod, QStringLiteral("POST"));
    EXPECT_EQ(CGI_Referer, QStringLiteral("http://host/px"));
    EXPECT_TRUE(CGI_OutputFile.startsWith(Paths::workFolder() + QLatin1Char('/')));
    EXPECT_TRUE(CGI_OutputFile.endsWith(QStringLiteral(".txt")));
    EXPECT_EQ(CGI_OutputFile.size(), Paths::workFolder().size() + 1 + 8 + 4);
    EXPECT_FALSE(QFile::exists(CGI_OutputFile));
    EXPECT_EQ(response(), QString());
    ConfigServerName.clear();
    AdminAddress.clear();
}

TEST_F(CgiFrameworkTest, SendNoResponseReplacesTheAnswer)
{
    CGI_ServerSoftware = QStringLiteral("Parlorix/3.0\r\nX-Injected: 1");
    OutputLine(QStringLiteral("HTTP/1.0 200 OK"));
    OutputLine(QStringLiteral("<p>page</p>"));
    SendNoResponse();
    EXPECT_EQ(response(), QStringLiteral("HTTP/1.0 204 No Response\r\nServer: Parlorix/3.0X-Injected: 1\r\n\r\n"));
    EXPECT_TRUE(HeaderSent);
}

} // namespace
