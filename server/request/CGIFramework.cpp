#include "CGIFramework.h"

#include "common/CommonCode.h"
#include "common/IniFile.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/RuntimeError.h"
#include "common/StringLib.h"
#include "common/Version.h"
#include "platform/webserver/WebRequest.h"
#include "server/settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <climits>

namespace {

constexpr int MaxAcceptTypes = 100;
constexpr int MaxExtraHeaders = 100;
constexpr int MaxFormTuples = 100;
constexpr int MaxHugeTuples = 16;
constexpr int MaxFileTuples = 16;
constexpr int MaxArgs = 9;

// The profile file of the current request, parsed once.
struct LoadedProfile {
    QString path;
    bool readable = false;
    IniDocument doc;
};

LoadedProfile& Profile()
{
    static LoadedProfile profile;
    return profile;
}

bool LoadProfile(const QString& path)
{
    LoadedProfile& p = Profile();
    p.path = path;
    p.readable = false;
    p.doc = IniDocument();
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly))
        return false;
    p.doc = IniDocument::parse(f.readAll(), IniDocument::Quotes::Strip);
    p.readable = true;
    return true;
}

QString DropDrive(const QString& path)
{
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter())
        return path.mid(2);
    return path;
}

QString SpoolFolder()
{
    const QString setting = ValueGet(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("CGI Spool"))
                                .toString()
                                .trimmed();
    if (setting.isEmpty() || setting == QLatin1String("0"))
        return QDir::cleanPath(Paths::workFolder());
    QString folder = DropDrive(Paths::fromWindows(setting));
    if (!folder.startsWith(QLatin1Char('/')))
        folder = Paths::programFolder() + QLatin1Char('/') + folder;
    return QDir::cleanPath(folder);
}

// A path from a profile file as a path of ours inside the spool folder; ""
// when it is empty or lies outside.
QString SpoolPath(const QString& raw)
{
    QString path = DropDrive(Paths::fromWindows(raw));
    if (path.isEmpty())
        return QString();
    const QString spool = SpoolFolder();
    if (!path.startsWith(QLatin1Char('/')))
        path = spool + QLatin1Char('/') + path;
    path = QDir::cleanPath(path);
    const QString prefix = spool.endsWith(QLatin1Char('/')) ? spool : spool + QLatin1Char('/');
    if (path.size() <= prefix.size() || !path.startsWith(prefix))
        return QString();
    return path;
}

QString RequireSpoolPath(const QString& raw, const char* what)
{
    if (raw.trimmed().isEmpty())
        throw RuntimeError(ErrNo::FileNotFound, QLatin1String(what) + QStringLiteral(" not given"));
    const QString path = SpoolPath(raw);
    if (path.isEmpty())
        throw RuntimeError(ErrNo::PathFileAccess,
                           QLatin1String(what) + QStringLiteral(" outside the spool folder: ") + raw);
    return path;
}

// A whole number in [min, max] written in decimal, surrounding blanks allowed.
qint64 WholeNumber(const QString& text, qint64 min, qint64 max)
{
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok);
    if (!ok)
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
    if (n < min || n > max)
        throw RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow"));
    return n;
}

// The number a text starts with ("-18000", "3600 seconds"); 0 when it starts
// with none.
double LeadingNumber(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^\\s*[+-]?(\\d+(\\.\\d*)?|\\.\\d+)"));
    const QRegularExpressionMatch m = re.match(text);
    return m.hasMatch() ? m.captured(0).trimmed().toDouble() : 0.0;
}

bool StartsWithUpperY(const QString& text)
{
    return text.startsWith(QLatin1Char('Y'));
}

int HexDigit(const QString& text, qsizetype i)
{
    if (i >= text.size())
        return -1;
    const char16_t c = text.at(i).unicode();
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Bytes read as UTF-8; a byte that does not start a valid sequence is read
// as Latin-1 and the reading goes on after it.
QString DecodeBytes(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const uchar c = uchar(bytes.at(i));
        if (c < 0x80) {
            out += QChar(c);
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2; cp = c & 0x1F; min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3; cp = c & 0x0F; min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4; cp = c & 0x07; min = 0x10000;
        }
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            const uchar d = uchar(bytes.at(i + k));
            if ((d & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (d & 0x3F);
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out += QChar(c);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(char16_t(cp));
        }
        i += len;
    }
    return out;
}

QStringList SectionKeys(const QString& section)
{
    return GetProfile(section, QString()).split(QChar(0), Qt::SkipEmptyParts);
}

QList<FormTuple> ReadTuples(const QString& section, int limit)
{
    QList<FormTuple> out;
    for (const QString& key : SectionKeys(section)) {
        if (out.size() >= limit)
            break;
        out.append(FormTuple{key, GetProfile(section, key)});
    }
    return out;
}

// A "Form External" value: the path of a file that holds the field's value,
// a blank and the value's length in bytes.
QString ReadExternalValue(const QString& value)
{
    const qsizetype blank = value.lastIndexOf(QLatin1Char(' '));
    if (blank <= 0)
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
    const qint64 length = WholeNumber(value.mid(blank + 1), 0, INT_MAX);
    const QString path = RequireSpoolPath(value.left(blank).trimmed(), "Form External file");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("File not found: ") + path);
    return DecodeBytes(f.read(length));
}

bool IsRepeatKey(const QString& key, const QString& name)
{
    // "name_1", "name_2", ...: the names an outside web server gives the
    // further values of a field sent several times.
    if (key.size() < name.size() + 2 || !key.startsWith(name, Qt::CaseInsensitive)
        || key.at(name.size()) != QLatin1Char('_'))
        return false;
    for (qsizetype i = name.size() + 1; i < key.size(); ++i)
        if (key.at(i) < QLatin1Char('0') || key.at(i) > QLatin1Char('9'))
            return false;
    return true;
}

} // namespace

QString GetProfile(const QString& section, const QString& key)
{
    try {
        if (CGI_ProfileFile.isEmpty())
            return QString();
        if (Profile().path != CGI_ProfileFile)
            LoadProfile(CGI_ProfileFile);
        const LoadedProfile& p = Profile();
        if (!p.readable)
            return QString();
        if (key.isEmpty()) {
            QString names;
            for (const QString& name : p.doc.valueNames(section))
                if (!name.isEmpty())
                    names += name + QChar(0);
            return names;
        }
        QString value = p.doc.value(section, key).value_or(QString());
        // A profile value is one line; a stray CR never reaches the answer.
        value.remove(QLatin1Char('\r'));
        value.remove(QLatin1Char('\n'));
        return value;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("GetProfile"), e);
    } catch (...) {
        LogError(QStringLiteral("GetProfile"), RuntimeError(ErrNo::Unexpected, QStringLiteral("Unexpected error")));
    }
    return QString();
}

QString CgiSpoolPath(const QString& raw) { return SpoolPath(raw); }

void InitializeCGI()
{
    try {
        CGI_DebugMode = true;
        if (SplitCommandArgs() == 0 || g_request.args.isEmpty())
            throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("No profile file named"));
        CGI_ProfileFile = RequireSpoolPath(g_request.args.at(0), "Profile file");
        if (!LoadProfile(CGI_ProfileFile))
            throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("File not found: ") + CGI_ProfileFile);

        const QString cgi = QStringLiteral("CGI");
        CGI_ServerSoftware = GetProfile(cgi, QStringLiteral("Server Software"));
        CGI_ServerName = GetProfile(cgi, QStringLiteral("Server Name"));
        CGI_RequestProtocol = GetProfile(cgi, QStringLiteral("Request Protocol"));
        CGI_ServerAdmin = GetProfile(cgi, QStringLiteral("Server Admin"));
        CGI_Version = GetProfile(cgi, QStringLiteral("CGI Version"));
        CGI_RequestMethod = GetProfile(cgi, QStringLiteral("Request Method"));
        CGI_RequestKeepAlive = StartsWithUpperY(GetProfile(cgi, QStringLiteral("Request Keep-Alive")));
        CGI_LogicalPath = GetProfile(cgi, QStringLiteral("Logical Path"));
        CGI_PhysicalPath = GetProfile(cgi, QStringLiteral("Physical Path"));
        CGI_ExecutablePath = GetProfile(cgi, QStringLiteral("Executable Path"));
        CGI_QueryString = GetProfile(cgi, QStringLiteral("Query String"));
        CGI_RemoteHost = GetProfile(cgi, QStringLiteral("Remote Host"));
        CGI_RemoteAddress = GetProfile(cgi, QStringLiteral("Remote Address"));
        CGI_RequestRange = GetProfile(cgi, QStringLiteral("Request Range"));
        CGI_Referer = GetProfile(cgi, QStringLiteral("Referer"));
        CGI_From = GetProfile(cgi, QStringLiteral("From"));
        CGI_UserAgent = GetProfile(cgi, QStringLiteral("User Agent"));
        CGI_AuthUser = GetProfile(cgi, QStringLiteral("Authenticated Username"));
        CGI_AuthPass = GetProfile(cgi, QStringLiteral("Authenticated Password"));
        CGI_AuthRealm = GetProfile(cgi, QStringLiteral("Authentication Realm"));
        CGI_AuthMethod = GetProfile(cgi, QStringLiteral("Authentication Method"));
        CGI_ContentType = GetProfile(cgi, QStringLiteral("Content Type"));
        const QString length = GetProfile(cgi, QStringLiteral("Content Length"));
        CGI_ContentLength = length.trimmed().isEmpty() ? 0 : qint32(WholeNumber(length, 0, INT_MAX));
        const QString port = GetProfile(cgi, QStringLiteral("Server Port"));
        CGI_ServerPort = port.trimmed().isEmpty() ? -1 : qint32(WholeNumber(port, 0, 65535));

        const QString system = QStringLiteral("System");
        const QString content = GetProfile(system, QStringLiteral("Content File"));
        if (!content.isEmpty())
            CGI_ContentFile = RequireSpoolPath(content, "Content File");
        CGI_OutputFile = RequireSpoolPath(GetProfile(system, QStringLiteral("Output File")), "Output File");
        // The answer starts empty; the request core writes it to the output
        // file when the request ends.
        g_request.response.Clear();

        CGI_GMTOffset = LeadingNumber(GetProfile(system, QStringLiteral("GMT Offset"))) / 86400.0;
        CGI_DebugMode = StartsWithUpperY(GetProfile(system, QStringLiteral("Debug Mode")));

        ReadAcceptTypes();
        ReadExtraHeaders();
        GetFormTuples();
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("InitializeCGI"), e);
    } catch (...) {
        LogError(QStringLiteral("InitializeCGI"), RuntimeError(ErrNo::Unexpected, QStringLiteral("Unexpected error")));
    }
}

void InitializeInternal(const QString& path)
{
    if (!oWebServer)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("No internal web request"));
    const WebRequest& web = *oWebServer;
    const QString version = QString::number(Version::Major) + QLatin1Char('.') + QString::number(Version::Minor);
    CGI_ServerSoftware = QStringLiteral("Parlorix/") + version;
    CGI_Version = QStringLiteral("ParlorixInternal/") + version;
    CGI_ServerName = ConfigServerName;
    CGI_ServerAdmin = AdminAddress;
    CGI_LogicalPath = UrlDecode(path);
    CGI_ExecutablePath = QStringLiteral("/");
    CGI_ServerPort = web.Port();
    CGI_UserAgent = web.GetHeaderItemValue(QStringLiteral("USER-AGENT"));
    CGI_RemoteHost = web.GetCGIVariable(QStringLiteral("REMOTE_ADDR"));
    const QString name = GetMsgFileName();
    CGI_OutputFile = name.isEmpty() ? QString() : Paths::workFolder() + QLatin1Char('/') + name + QStringLiteral(".txt");
    CGI_AuthMethod = web.GetCGIVariable(QStringLiteral("AUTH_TYPE"));
    CGI_AuthUser = web.GetCGIVariable(QStringLiteral("REMOTE_USER"));
    CGI_AuthPass = web.GetCGIVariable(QStringLiteral("REMOTE_PASSWORD"));
    CGI_AuthRealm = web.GetCGIVariable(QStringLiteral("AUTH_REALM"));
    CGI_Cookie = web.GetHeaderItemValue(QStringLiteral("COOKIE"));
    CGI_QueryString = web.GetCGIVariable(QStringLiteral("QUERY_STRING"));
    CGI_RemoteAddress = web.GetCGIVariable(QStringLiteral("REMOTE_ADDR"));
    CGI_RequestMethod = web.GetCGIVariable(QStringLiteral("REQUEST_METHOD"));
    // The access log names the referring page on this route too.
    CGI_Referer = web.GetHeaderItemValue(QStringLiteral("REFERER"));
    g_request.response.Clear();
}

QString GetFormField(const QString& name)
{
    try {
        if (WebServerActive)
            return oWebServer ? oWebServer->GetFormItemValue(name.toLower(), 0) : QString();
        for (const FormTuple& t : g_request.formTuples)
            if (t.key.compare(name, Qt::CaseInsensitive) == 0)
                return VTrim(t.value);
    } catch (...) {
    }
    return QString();
}

bool FormFieldPresent(const QString& name)
{
    if (WebServerActive)
        return oWebServer && !oWebServer->GetFormItemValue(name.toLower(), 0).isEmpty();
    for (const FormTuple& t : g_request.formTuples)
        if (t.key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QStringList GetFormFieldValues(const QString& name)
{
    QStringList values;
    if (WebServerActive) {
        if (!oWebServer)
            return values;
        const QString lower = name.toLower();
        const int count = oWebServer->GetFormItemValueCount(lower);
        for (int i = 0; i < count; ++i)
            values << oWebServer->GetFormItemValue(lower, i);
        return values;
    }
    for (const FormTuple& t : g_request.formTuples)
        if (t.key.compare(name, Qt::CaseInsensitive) == 0 || IsRepeatKey(t.key, name))
            values << t.value;
    return values;
}

QString UrlDecode(const QString& text)
{
    if (!text.contains(QLatin1Char('%')))
        return text;
    QString out;
    out.reserve(text.size());
    QByteArray bytes;
    const auto flush = [&] {
        if (!bytes.isEmpty()) {
            out += DecodeBytes(bytes);
            bytes.clear();
        }
    };
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('%')) {
            if (i + 1 < n && text.at(i + 1) == QLatin1Char('%')) {
                bytes += '%';
                i += 2;
                continue;
            }
            const int hi = HexDigit(text, i + 1);
            const int lo = HexDigit(text, i + 2);
            if (hi >= 0 && lo >= 0) {
                bytes += char(hi * 16 + lo);
                i += 3;
                continue;
            }
            // Not an escape: the "%" stays as it is.
        }
        flush();
        out += c;
        ++i;
    }
    flush();
    return out;
}

QString HexToChar(const QString& two)
{
    const int hi = HexDigit(two, 0);
    const int lo = HexDigit(two, 1);
    if (two.size() != 2 || hi < 0 || lo < 0)
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
    return QString(QChar(char16_t(hi * 16 + lo)));
}

QString DecodePlusSigns(QString& text)
{
    text.replace(QLatin1Char('+'), QLatin1Char(' '));
    return text;
}

int SplitCommandArgs()
{
    const QString s = VTrim(CGI_CommandLine);
    const qsizetype n = s.size();
    if (n == 0)
        return 0;
    QStringList args;
    qsizetype p = 0;
    while (p < n - 1 && args.size() < MaxArgs - 1) {
        const qsizetype b = s.indexOf(QLatin1Char(' '), p);
        if (b < 0)
            break;
        args << VTrim(s.mid(p, b - p));
        p = b + 1;
        while (p < n && s.at(p) == QLatin1Char(' '))
            ++p;
    }
    args << VTrim(s.mid(p));
    g_request.args = args;
    return int(args.size());
}

void ReadAcceptTypes()
{
    g_request.acceptTypes = ReadTuples(QStringLiteral("Accept"), MaxAcceptTypes);
}

void ReadExtraHeaders()
{
    g_request.extraHeaders = ReadTuples(QStringLiteral("Extra Headers"), MaxExtraHeaders);
    CGI_Cookie.clear();
    for (const FormTuple& t : g_request.extraHeaders)
        if (t.key.toLower() == QLatin1String("cookie"))
            CGI_Cookie = t.value;
}

void GetFormTuples()
{
    try {
        g_request.formTuples = ReadTuples(QStringLiteral("Form Literal"), MaxFormTuples);

        const QString external = QStringLiteral("Form External");
        for (const QString& key : SectionKeys(external)) {
            if (g_request.formTuples.size() >= MaxFormTuples)
                break;
            g_request.formTuples.append(FormTuple{key, ReadExternalValue(GetProfile(external, key))});
        }

        g_request.hugeTuples.clear();
        const QString huge = QStringLiteral("Form Huge");
        for (const QString& key : SectionKeys(huge)) {
            if (g_request.hugeTuples.size() >= MaxHugeTuples)
                break;
            const QStringList parts = GetProfile(huge, key).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (parts.size() != 2)
                throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
            HugeTuple t;
            t.key = key;
            t.offset = qint32(WholeNumber(parts.at(0), 0, INT_MAX));
            t.length = qint32(WholeNumber(parts.at(1), 0, INT_MAX));
            g_request.hugeTuples.append(t);
        }

        g_request.fileTuples.clear();
        const QString file = QStringLiteral("Form File");
        for (const QString& key : SectionKeys(file)) {
            if (g_request.fileTuples.size() >= MaxFileTuples)
                break;
            FileTuple t;
            t.key = key;
            ParseFileTuple(GetProfile(file, key), t);
            g_request.fileTuples.append(t);
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("GetFormTuples"), e);
    } catch (...) {
        LogError(QStringLiteral("GetFormTuples"), RuntimeError(ErrNo::Unexpected, QStringLiteral("Unexpected error")));
    }
}

void ParseFileTuple(const QString& value, FileTuple& tuple)
{
    // The length, content type and transfer encoding hold no blanks, so the
    // bracketed path and client name may.
    static const QRegularExpression re(QStringLiteral("^\\[(.*?)\\] (\\d+) (\\S*) (\\S*) \\[(.*)\\]$"));
    const QRegularExpressionMatch m = re.match(value);
    if (!m.hasMatch())
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Malformed file field: ") + value);
    tuple.path = RequireSpoolPath(m.captured(1), "Form File");
    tuple.length = qint32(WholeNumber(m.captured(2), 0, INT_MAX));
    tuple.contentType = m.captured(3);
    tuple.transferEncoding = m.captured(4);
    tuple.clientName = m.captured(5);
}

void OutputLine(const QString& text)
{
    g_request.response.WriteLine(text);
}

void SendNoResponse()
{
    QString software = CGI_ServerSoftware;
    software.remove(QLatin1Char('\r'));
    software.remove(QLatin1Char('\n'));
    // Cookies already set by this request (a login that lands on a page
    // answering 204) stay: dropping them would log the user out again.
    QList<QByteArray> cookies;
    {
        const QByteArray& bytes = g_request.response.Bytes();
        const qsizetype headerEnd = bytes.indexOf("\r\n\r\n");
        const QByteArray head = headerEnd < 0 ? bytes : bytes.left(headerEnd);
        for (const QByteArray& line : head.split('\n')) {
            const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
            if (l.size() > 11 && qstrnicmp(l.constData(), "Set-Cookie:", 11) == 0)
                cookies << l;
        }
    }
    g_request.response.Rewind();
    OutputLine(QStringLiteral("HTTP/1.0 204 No Response"));
    OutputLine(QStringLiteral("Server: ") + software);
    for (const QByteArray& cookie : cookies)
        OutputLine(QString::fromUtf8(cookie));
    OutputLine(QString());
    HeaderSent = true;
}
