#include "QtPrinters.h"
#include "data/DataFixture.h"
#include "platform/webserver/WebRequest.h"
#include "server/request/CGI.h"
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
        WebServerActive = false;
        spool = folder.path(QStringLiteral("spool"));
        QDir().mkpath(spool);
        QDir().mkpath(Paths::workFolder());
        ValueAdd(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("CGI Spool"), Registry::String, spool);
    }
    void TearDown() override
    {
        WebServerActive = false;
    }

    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // Runs InitializeCGI on a profile file made of a [CGI] section (a POST
    // unless it names its method), a [System] section and any further
    // sections.
    void run(QStringList cgi, const QStringList& system = {QStringLiteral("Output File=out.txt")},
             const QString& more = QString())
    {
        if (cgi.filter(QStringLiteral("Request Method=")).isEmpty())
            cgi << QStringLiteral("Request Method=POST");
        const QString text = QStringLiteral("[CGI]\r\n") + cgi.join(QStringLiteral("\r\n"))
            + QStringLiteral("\r\n[System]\r\n") + system.join(QStringLiteral("\r\n"))
            + QStringLiteral("\r\n") + more;
        write(spool + QStringLiteral("/req.ini"), text.toUtf8());
        req = std::make_unique<CGI>();
        req->commandLine = spool + QStringLiteral("/req.ini");
        InitializeCGI(*req);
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

    QString response() const { return QString::fromUtf8(req->response.Bytes()); }

    DataFolder folder;
    QString spool;
    // The request being read; a fresh one for every profile file.
    std::unique_ptr<CGI> req = std::make_unique<CGI>();
};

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

    EXPECT_EQ(req->profileFile, spool + QStringLiteral("/req.ini"));
    EXPECT_EQ(req->serverSoftware, QStringLiteral("Apex/1.2"));
    EXPECT_EQ(req->requestMethod, QStringLiteral("POST"));
    EXPECT_TRUE(req->requestKeepAlive);
    EXPECT_EQ(req->logicalPath, QStringLiteral("/px/board"));
    EXPECT_EQ(req->queryString, QStringLiteral("a=1&b=2"));
    EXPECT_EQ(req->referer, QStringLiteral("http://x/"));
    EXPECT_EQ(req->authUser, QStringLiteral("ann"));
    EXPECT_EQ(req->contentLength, 12);
    EXPECT_EQ(req->serverPort, 8080);
    EXPECT_EQ(req->contentFile, spool + QStringLiteral("/in/body.dat"));
    EXPECT_EQ(req->OutputFile(), spool + QStringLiteral("/out/answer.txt"));
    EXPECT_DOUBLE_EQ(req->gmtOffset, -18000.0 / 86400.0);
    EXPECT_FALSE(req->debugMode);
    EXPECT_EQ(folder.errors(), QString());
}

TEST_F(CgiFrameworkTest, EmptyNumbersAndLowerCaseYes)
{
    run({QStringLiteral("Server Port="), QStringLiteral("Content Length="), QStringLiteral("Request Keep-Alive=yes")},
        {QStringLiteral("Output File=out.txt"), QStringLiteral("Debug Mode=Yes")});
    EXPECT_EQ(req->serverPort, -1);
    EXPECT_EQ(req->contentLength, 0);
    EXPECT_FALSE(req->requestKeepAlive);
    EXPECT_TRUE(req->debugMode);
    EXPECT_DOUBLE_EQ(req->gmtOffset, 0.0);
}

TEST_F(CgiFrameworkTest, BadNumberEndsReadingWithWhatWasRead)
{
    run({QStringLiteral("Content Type=text/plain"), QStringLiteral("Server Port=http")}, {QStringLiteral("Output File=out.txt")},
        QStringLiteral("[Form Literal]\r\nname=x\r\n"));
    EXPECT_EQ(req->contentType, QStringLiteral("text/plain"));
    EXPECT_EQ(req->OutputFile(), QString());
    EXPECT_TRUE(req->formTuples.isEmpty());
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("InitializeCGI")));
}

TEST_F(CgiFrameworkTest, MalformedProfileIsReadAsFarAsItGoes)
{
    const QByteArray text = QByteArray("\xff\xfe garbage\r\n[CGI\r\nno equals sign\r\n[CGI]\r\n=orphan\r\n")
        + "Logical Path=/px\r\nRequest Method=POST\r\n[System]\r\nOutput File=out.txt\r\n"
          "[Form Literal]\r\nname=x\r\n[Form Huge]\r\nbig=12\r\n[Form File]\r\nf=[up.bin] 3 a b [c]\r\n";
    write(spool + QStringLiteral("/bad.ini"), text);
    req->commandLine = QStringLiteral("bad.ini");
    InitializeCGI(*req);
    EXPECT_EQ(req->logicalPath, QStringLiteral("/px"));
    ASSERT_EQ(req->formTuples.size(), 1);
    EXPECT_TRUE(req->hugeTuples.isEmpty());
    EXPECT_TRUE(req->fileTuples.isEmpty());   // not read after the failing section
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("GetFormTuples")));
}

TEST_F(CgiFrameworkTest, ProfileIsReadOncePerRequest)
{
    run({QStringLiteral("Request Method=GET")});
    QFile::remove(req->profileFile);
    EXPECT_EQ(GetProfile(*req, QStringLiteral("CGI"), QStringLiteral("Request Method")), QStringLiteral("GET"));
    EXPECT_EQ(GetProfile(*req, QStringLiteral("CGI"), QString()), QStringLiteral("Request Method") + QChar(0));

    // The next request under the same name reads the new file.
    run({QStringLiteral("Request Method=POST")});
    EXPECT_EQ(req->requestMethod, QStringLiteral("POST"));
}

TEST_F(CgiFrameworkTest, FormSectionLimits)
{
    const auto literal = [](int i) { return QStringLiteral("v") + QString::number(i); };
    run({}, {QStringLiteral("Output File=out.txt")}, section(QStringLiteral("Form Literal"), 120, QStringLiteral("f"), literal));
    ASSERT_EQ(req->formTuples.size(), 100);
    EXPECT_EQ(req->formTuples.at(99).key, QStringLiteral("f99"));
    EXPECT_EQ(req->formTuples.at(99).value, QStringLiteral("v99"));

    for (int i = 0; i < 20; ++i)
        write(spool + QStringLiteral("/ext") + QString::number(i), "external " + QByteArray::number(i));
    const auto external = [](int i) {
        const QString text = QStringLiteral("external ") + QString::number(i);
        return QStringLiteral("ext") + QString::number(i) + QLatin1Char(' ') + QString::number(text.size());
    };
    run({}, {QStringLiteral("Output File=out.txt")},
        section(QStringLiteral("Form Literal"), 90, QStringLiteral("f"), literal)
            + section(QStringLiteral("Form External"), 20, QStringLiteral("x"), external));
    ASSERT_EQ(req->formTuples.size(), 100);
    EXPECT_EQ(req->formTuples.at(90).key, QStringLiteral("x0"));
    EXPECT_EQ(req->formTuples.at(99).key, QStringLiteral("x9"));
    EXPECT_EQ(req->formTuples.at(99).value, QStringLiteral("external 9"));

    const auto huge = [](int i) { return QString::number(i * 100) + QStringLiteral(" 70000"); };
    const auto file = [](int i) {
        return QStringLiteral("[up") + QString::number(i) + QStringLiteral(".bin] 5 image/png binary [my photo.png]");
    };
    run({}, {QStringLiteral("Output File=out.txt")},
        section(QStringLiteral("Form Huge"), 20, QStringLiteral("h"), huge)
            + section(QStringLiteral("Form File"), 17, QStringLiteral("u"), file));
    ASSERT_EQ(req->hugeTuples.size(), 16);
    EXPECT_EQ(req->hugeTuples.at(15).offset, 1500);
    EXPECT_EQ(req->hugeTuples.at(15).length, 70000);
    ASSERT_EQ(req->fileTuples.size(), 16);
    const FileTuple& t = req->fileTuples.at(15);
    EXPECT_EQ(t.key, QStringLiteral("u15"));
    EXPECT_EQ(t.path, spool + QStringLiteral("/up15.bin"));
    EXPECT_EQ(t.length, 5);
    EXPECT_EQ(t.contentType, QStringLiteral("image/png"));
    EXPECT_EQ(t.transferEncoding, QStringLiteral("binary"));
    EXPECT_EQ(t.clientName, QStringLiteral("my photo.png"));
    EXPECT_EQ(folder.errors(), QString());
}

TEST_F(CgiFrameworkTest, FormFieldsOnlyFromAPost)
{
    write(spool + QStringLiteral("/body.txt"), "text");
    const QString form = QStringLiteral("[Form Literal]\r\nname=x\r\n[Form External]\r\nbody=body.txt 4\r\n"
                                        "[Form File]\r\nf=[up.bin] 3 a b [c]\r\n");
    for (const char* method : {"GET", "HEAD", "PUT", ""}) {
        run({QStringLiteral("Request Method=") + QLatin1String(method), QStringLiteral("Query String=name=y")},
            {QStringLiteral("Output File=out.txt")}, form);
        EXPECT_TRUE(req->formTuples.isEmpty()) << method;
        EXPECT_TRUE(req->fileTuples.isEmpty()) << method;
        EXPECT_EQ(req->queryString, QStringLiteral("name=y"));
        EXPECT_EQ(GetFormField(*req, QStringLiteral("name")), QString());
    }
    run({QStringLiteral("Request Method=post")}, {QStringLiteral("Output File=out.txt")}, form);
    EXPECT_EQ(GetFormField(*req, QStringLiteral("name")), QStringLiteral("x"));
    EXPECT_EQ(GetFormField(*req, QStringLiteral("body")), QStringLiteral("text"));
    EXPECT_EQ(req->fileTuples.size(), 1);
}

TEST_F(CgiFrameworkTest, ExternalValueTakesItsLengthAsUtf8)
{
    write(spool + QStringLiteral("/body.txt"), "caf\xc3\xa9 au lait");
    run({}, {QStringLiteral("Output File=out.txt")},
        QStringLiteral("[Form External]\r\nshort=body.txt 5\r\nlong=C:\\body.txt 400\r\n"));
    ASSERT_EQ(req->formTuples.size(), 1);   // "C:\body.txt" is "/body.txt", outside the spool
    EXPECT_EQ(req->formTuples.at(0).value, QStringLiteral("caf\u00e9"));
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("GetFormTuples")));
}

TEST_F(CgiFrameworkTest, PathsOutsideTheSpoolAreRefused)
{
    write(folder.path(QStringLiteral("secret.txt")), "secret");
    const char* outputs[] = {"..\\secret.txt", "/etc/passwd", "C:\\Windows\\out.txt", "sub/../../secret.txt", "."};
    for (const char* output : outputs) {
        SCOPED_TRACE(output);
        run({QStringLiteral("Request Method=GET")}, {QStringLiteral("Output File=") + QLatin1String(output)});
        EXPECT_EQ(req->requestMethod, QStringLiteral("GET"));
        EXPECT_EQ(req->OutputFile(), QString());
    }

    run({}, {QStringLiteral("Output File=out.txt")},
        QStringLiteral("[Form Literal]\r\na=1\r\n[Form External]\r\nb=../secret.txt 6\r\n"));
    ASSERT_EQ(req->formTuples.size(), 1);
    EXPECT_EQ(req->formTuples.at(0).key, QStringLiteral("a"));

    run({}, {QStringLiteral("Output File=out.txt")},
        QStringLiteral("[Form File]\r\nf=[..\\secret.txt] 6 text/plain binary [s.txt]\r\n"));
    EXPECT_TRUE(req->fileTuples.isEmpty());

    // A profile file outside the spool is not read at all.
    write(folder.path(QStringLiteral("outside.ini")), "[CGI]\r\nRequest Method=POST\r\n");
    req = std::make_unique<CGI>();
    req->commandLine = folder.path(QStringLiteral("outside.ini"));
    InitializeCGI(*req);
    EXPECT_EQ(req->profileFile, QString());
    EXPECT_EQ(req->requestMethod, QString());
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("InitializeCGI")));
}

TEST_F(CgiFrameworkTest, WithoutSpoolSettingOnlyTheWorkFolderIsAccepted)
{
    ValueDelete(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("CGI Spool"));
    write(Paths::workFolder() + QStringLiteral("/w.ini"), "[CGI]\r\nRequest Method=PUT\r\n[System]\r\nOutput File=o.txt\r\n");
    req->commandLine = QStringLiteral("w.ini");
    InitializeCGI(*req);
    EXPECT_EQ(req->requestMethod, QStringLiteral("PUT"));
    EXPECT_EQ(req->OutputFile(), Paths::workFolder() + QStringLiteral("/o.txt"));

    run({QStringLiteral("Request Method=GET")});   // written to the former spool folder
    EXPECT_EQ(req->requestMethod, QString());
}

TEST_F(CgiFrameworkTest, CookieComesFromExtraHeaders)
{
    run({}, {QStringLiteral("Output File=out.txt")},
        QStringLiteral("[Accept]\r\ntext/html=Yes\r\n[Extra Headers]\r\nCookie=PX-User=ann; PX-BoardId=4\r\n"
                       "Accept-Language=en\r\n"));
    EXPECT_EQ(req->cookie, QStringLiteral("PX-User=ann; PX-BoardId=4"));
    ASSERT_EQ(req->extraHeaders.size(), 2);
    ASSERT_EQ(req->acceptTypes.size(), 1);
    EXPECT_EQ(req->acceptTypes.at(0).key, QStringLiteral("text/html"));

    req->cookie = QStringLiteral("stale");
    req->commandLine = req->profileFile;
    write(req->profileFile, "[System]\r\nOutput File=out.txt\r\n[Extra Headers]\r\nAccept-Language=en\r\n");
    InitializeCGI(*req);
    EXPECT_EQ(req->cookie, QString());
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
        {"%E9t%E9", "\u00e9t\u00e9"},   // not UTF-8: read as Latin-1
        {"%C3", "\u00c3"},
        {"%F0%9F%98%80", "\U0001F600"},
        {"%2Fx%2fy", "/x/y"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(UrlDecode(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
    // A lone surrogate (script text) stays as it is, and ends a run of bytes.
    const QChar lone(char16_t(0xD800));
    EXPECT_EQ(UrlDecode(QStringLiteral("%C3") + lone + QStringLiteral("%A9%41")), QStringLiteral("\u00c3") + lone + QStringLiteral("\u00a9A"));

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
    RequestContext ctx;
    for (const auto& [line, args] : cases) {
        ctx.commandLine = QString::fromUtf8(line);
        EXPECT_EQ(SplitCommandArgs(ctx), args.size()) << line;
        EXPECT_EQ(ctx.args, args) << line;
    }
    ctx.commandLine = QStringLiteral("   ");
    EXPECT_EQ(SplitCommandArgs(ctx), 0);
    EXPECT_EQ(ctx.args.size(), 9);   // left as the last line made them
}

TEST_F(CgiFrameworkTest, FormFieldsFollowTheRoute)
{
    req->formTuples = {{QStringLiteral("name"), QStringLiteral(" x ")},
                       {QStringLiteral("empty"), QString()},
                       {QStringLiteral("opt"), QStringLiteral("1")},
                       {QStringLiteral("opt_1"), QStringLiteral("2")},
                       {QStringLiteral("option"), QStringLiteral("no")},
                       {QStringLiteral("opt_x"), QStringLiteral("no")},
                       {QStringLiteral("OPT_2"), QStringLiteral("3")}};
    EXPECT_EQ(GetFormField(*req, QStringLiteral("Name")), QStringLiteral("x"));
    EXPECT_EQ(GetFormField(*req, QStringLiteral("absent")), QString());
    EXPECT_TRUE(FormFieldPresent(*req, QStringLiteral("EMPTY")));
    EXPECT_FALSE(FormFieldPresent(*req, QStringLiteral("absent")));
    EXPECT_EQ(GetFormFieldValues(*req, QStringLiteral("Opt")), QStringList({"1", "2", "3"}));

    SimpleWebRequest web;
    web.formItems = {{QStringLiteral("name"), QStringLiteral(" x ")},
                     {QStringLiteral("empty"), QString()},
                     {QStringLiteral("opt"), QStringLiteral("1")},
                     {QStringLiteral("opt"), QStringLiteral("2")}};
    WebServerActive = true;
    EXPECT_EQ(GetFormField(*req, QStringLiteral("Name")), QString());   // no request being served
    req->web = &web;
    req->formTuples.clear();
    EXPECT_EQ(GetFormField(*req, QStringLiteral("Name")), QStringLiteral(" x "));
    EXPECT_FALSE(FormFieldPresent(*req, QStringLiteral("empty")));
    EXPECT_TRUE(FormFieldPresent(*req, QStringLiteral("NAME")));
    EXPECT_EQ(GetFormFieldValues(*req, QStringLiteral("OPT")), QStringList({"1", "2"}));
}

TEST_F(CgiFrameworkTest, InternalRouteFillsFromTheWebRequest)
{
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
    ConfigServerName = QStringLiteral("boards.example");
    AdminAddress = QStringLiteral("admin@example");
    req->response.WriteLine(QStringLiteral("left over"));

    InitializeInternal(*req, web, QStringLiteral("/px%20board/t%C3%A9"));
    EXPECT_EQ(req->web, &web);   // the form fields are read from it
    EXPECT_EQ(req->serverSoftware, QStringLiteral("Parlorix/3.0"));
    EXPECT_EQ(req->version, QStringLiteral("ParlorixInternal/3.0"));
    EXPECT_EQ(req->serverName, QStringLiteral("boards.example"));
    EXPECT_EQ(req->serverAdmin, QStringLiteral("admin@example"));
    EXPECT_EQ(req->logicalPath, QStringLiteral("/px board/t\u00e9"));
    EXPECT_EQ(req->executablePath, QStringLiteral("/"));
    EXPECT_EQ(req->serverPort, 8081);
    EXPECT_EQ(req->userAgent, QStringLiteral("Agent/1"));
    EXPECT_EQ(req->remoteHost, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(req->remoteAddress, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(req->authMethod, QStringLiteral("Basic"));
    EXPECT_EQ(req->authUser, QStringLiteral("ann"));
    EXPECT_EQ(req->authPass, QStringLiteral("pw"));
    EXPECT_EQ(req->authRealm, QStringLiteral("Boards"));
    EXPECT_EQ(req->cookie, QStringLiteral("PX-BoardId=4"));
    EXPECT_EQ(req->queryString, QStringLiteral("board=4"));
    EXPECT_EQ(req->requestMethod, QStringLiteral("POST"));
    EXPECT_EQ(req->referer, QStringLiteral("http://host/px"));
    EXPECT_TRUE(req->OutputFile().startsWith(Paths::workFolder() + QLatin1Char('/')));
    EXPECT_TRUE(req->OutputFile().endsWith(QStringLiteral(".txt")));
    EXPECT_EQ(req->OutputFile().size(), Paths::workFolder().size() + 1 + 8 + 4);
    EXPECT_FALSE(QFile::exists(req->OutputFile()));
    EXPECT_EQ(response(), QString());
    ConfigServerName.clear();
    AdminAddress.clear();
}

TEST_F(CgiFrameworkTest, SendNoResponseReplacesTheAnswer)
{
    req->serverSoftware = QStringLiteral("Parlorix/3.0\r\nX-Injected: 1");
    OutputLine(*req, QStringLiteral("HTTP/1.0 200 OK"));
    OutputLine(*req, QStringLiteral("<p>page</p>"));
    SendNoResponse(*req);
    EXPECT_EQ(response(), QStringLiteral("HTTP/1.0 204 No Response\r\nServer: Parlorix/3.0X-Injected: 1\r\n\r\n"));
    EXPECT_TRUE(req->headerSent);
}

}   // namespace
