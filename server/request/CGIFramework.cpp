/*
 * Fills a RequestContext from a profile file or from the internal web server's request, then
 * answers form-field lookups and decodes text for the pages. On the profile route, control runs
 * from the command line to a path confined to the spool folder, then to one parsed document shared
 * by the whole process, from which GetProfile serves each value. The request variables have to be
 * read before the form sections, because the request method decides whether form fields are read.
 * On the internal route only a pointer to the WebRequest is kept, so that object must outlive the
 * field lookups. The lookups choose their source by the global WebServerActive, not by which
 * initializer ran. Helpers report bad input by throwing RuntimeError, which the section readers
 * and initializer on the profile route log instead of passing on.
 */
#include "CGIFramework.h"

#include "common/PercentDecoding.h"
#include "common/WholeNumber.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/IniFile.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/RuntimeError.h"
#include "common/Version.h"
#include "platform/webserver/WebRequest.h"
#include "server/settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <climits>
#include <limits>

namespace {

// Entries beyond these limits are left out without an error, and those already read stay.
constexpr int MaxAcceptTypes = 100;
constexpr int MaxExtraHeaders = 100;
constexpr int MaxFormTuples = 100;
constexpr int MaxHugeTuples = 16;
constexpr int MaxFileTuples = 16;
constexpr int MaxArgs = 9;

// The profile file of the current request, parsed once.
struct LoadedProfile {
    // Set even when the file could not be opened, so that GetProfile sees the path as already
    // tried and does not open it again for each value.
    QString path;
    bool readable = false;
    IniDocument doc;
};

// There is one slot for the whole process: loading another profile overwrites it, and a reference
// taken earlier then shows the new content.
LoadedProfile& Profile()
{
    static LoadedProfile profile;
    return profile;
}

bool LoadProfile(const QString& path)
{
    // The slot is reset before the file is opened, so a failed load leaves an empty document and
    // never the values of the previous request.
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

// "C:/spool/a.ini" becomes "/spool/a.ini", while "C:a.ini" becomes "a.ini" and is then treated as
// relative by the callers.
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
    // A setting of "0" counts the same as no setting.
    if (setting.isEmpty() || setting == QLatin1String("0"))
        return QDir::cleanPath(Paths::workFolder());
    // A relative setting is taken from the program folder, not from the work folder that serves as
    // the default.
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
    // Cleaning has to come before the prefix test, because it resolves "..". With the spool folder
    // "/srv/spool", the raw path "../x.ini" becomes "/srv/x.ini" and is then rejected.
    path = QDir::cleanPath(path);
    // The closing slash keeps a sibling such as "/srv/spool2/a" from passing as a path inside
    // "/srv/spool". A spool folder that is the root already ends in a slash and gets no second
    // one.
    const QString prefix = spool.endsWith(QLatin1Char('/')) ? spool : spool + QLatin1Char('/');
    // The length test also turns down the spool folder itself, since a usable path must name
    // something below it.
    if (path.size() <= prefix.size() || !path.startsWith(prefix))
        return QString();
    return path;
}

// Turns the single "" of SpoolPath into two distinct errors: FileNotFound when nothing was given,
// PathFileAccess when the path leaves the spool folder.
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

// A whole number in [min, max] written in decimal (a sign allowed),
// surrounding blanks allowed; a text that is no such number is a type
// mismatch, one outside the range an overflow.
qint64 checkedNumber(const QString& text, qint64 min, qint64 max)
{
    // The text is parsed over the full 64-bit range first and compared with the limits afterwards.
    // That way "70000" for a port is reported as an overflow and "abc" as a type mismatch.
    const std::optional<qint64> n =
        WholeNumber(text, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
    if (!n)
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
    if (*n < min || *n > max)
        throw RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow"));
    return *n;
}

// The number a text starts with ("-18000", "3600 seconds"); 0 when it starts
// with none.
double LeadingNumber(const QString& text)
{
    // Exponents are not part of the pattern, so "1e5" yields 1. The match may include leading
    // blanks, which are trimmed before the conversion.
    static const QRegularExpression re(QStringLiteral("^\\s*[+-]?(\\d+(\\.\\d*)?|\\.\\d+)"));
    const QRegularExpressionMatch m = re.match(text);
    return m.hasMatch() ? m.captured(0).trimmed().toDouble() : 0.0;
}

// Case matters: "Yes" is true, while "yes", "1" and an empty value are false.
bool StartsWithUpperY(const QString& text)
{
    return text.startsWith(QLatin1Char('Y'));
}

// Gives -1 past the end as well as for a character that is no digit, so a caller may ask for the
// second digit of a shorter text.
int HexDigit(const QString& text, qsizetype i) { return i < text.size() ? HexDigitValue(text.at(i).unicode()) : -1; }

QStringList SectionKeys(const RequestContext& ctx, const QString& section)
{
    // An empty key makes GetProfile return the names of the section, each closed by a NUL;
    // skipping empty parts drops the piece after the last NUL.
    return GetProfile(ctx, section, QString()).split(QChar(0), Qt::SkipEmptyParts);
}

QList<FormTuple> ReadTuples(const RequestContext& ctx, const QString& section, int limit)
{
    QList<FormTuple> out;
    for (const QString& key : SectionKeys(ctx, section)) {
        // Tested before appending, so the list holds at most `limit` entries.
        if (out.size() >= limit)
            break;
        out.append(FormTuple{key, GetProfile(ctx, section, key)});
    }
    return out;
}

// A "Form External" value: the path of a file that holds the field's value,
// a blank and the value's length in bytes.
QString ReadExternalValue(const QString& value)
{
    // The last blank is the separator, so the path itself may contain blanks: "my file.txt 12"
    // gives the path "my file.txt" and the length 12. A value with no blank, or whose only blank
    // comes first, has no path and is refused.
    const qsizetype blank = value.lastIndexOf(QLatin1Char(' '));
    if (blank <= 0)
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
    const qint64 length = checkedNumber(value.mid(blank + 1), 0, INT_MAX);
    const QString path = RequireSpoolPath(value.left(blank).trimmed(), "Form External file");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("File not found: ") + path);
    // Reads at most `length` bytes. A longer file is cut there, and a shorter one gives a shorter
    // value without an error.
    return Utf8OrLatin1(f.read(length));
}

// At least one digit must follow the underscore, and nothing but digits. For the name "to", the
// keys "to_1" and "TO_12" match, while "to_", "to_1a" and "total" do not.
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

}   // namespace

QString GetProfile(const RequestContext& ctx, const QString& section, const QString& key)
{
    try {
        if (ctx.profileFile.isEmpty())
            return QString();
        // Only a different path triggers a load here. New content under the same path is picked up
        // only through a direct call of LoadProfile.
        if (Profile().path != ctx.profileFile)
            LoadProfile(ctx.profileFile);
        const LoadedProfile& p = Profile();
        // A file that could not be read gives "" for every key, just as a missing key does, so
        // callers cannot tell the two apart.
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
        // Errors end here with a log entry and an empty result, so callers that need a value must
        // test for "" themselves.
        LogError(QStringLiteral("GetProfile"), e);
    } catch (...) {
        LogError(QStringLiteral("GetProfile"), RuntimeError(ErrNo::Unexpected, QStringLiteral("Unexpected error")));
    }
    return QString();
}

QString CgiSpoolPath(const QString& raw) { return SpoolPath(raw); }

void InitializeCGI(RequestContext& ctx)
{
    try {
        // Debug mode is on until the profile's own setting is read near the end, so a failure
        // before that point leaves it on.
        ctx.debugMode = true;
        if (SplitCommandArgs(ctx) == 0 || ctx.args.isEmpty())
            throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("No profile file named"));
        ctx.profileFile = RequireSpoolPath(ctx.args.at(0), "Profile file");
        // Loads without comparing paths, because a web server may use the same file name for the
        // next request and GetProfile alone would then keep serving the old values.
        if (!LoadProfile(ctx.profileFile))
            throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("File not found: ") + ctx.profileFile);

        const QString cgi = QStringLiteral("CGI");
        ctx.serverSoftware = GetProfile(ctx, cgi, QStringLiteral("Server Software"));
        ctx.serverName = GetProfile(ctx, cgi, QStringLiteral("Server Name"));
        ctx.requestProtocol = GetProfile(ctx, cgi, QStringLiteral("Request Protocol"));
        ctx.serverAdmin = GetProfile(ctx, cgi, QStringLiteral("Server Admin"));
        ctx.version = GetProfile(ctx, cgi, QStringLiteral("CGI Version"));
        ctx.requestMethod = GetProfile(ctx, cgi, QStringLiteral("Request Method"));
        ctx.requestKeepAlive = StartsWithUpperY(GetProfile(ctx, cgi, QStringLiteral("Request Keep-Alive")));
        ctx.logicalPath = GetProfile(ctx, cgi, QStringLiteral("Logical Path"));
        ctx.physicalPath = GetProfile(ctx, cgi, QStringLiteral("Physical Path"));
        ctx.executablePath = GetProfile(ctx, cgi, QStringLiteral("Executable Path"));
        ctx.queryString = GetProfile(ctx, cgi, QStringLiteral("Query String"));
        ctx.remoteHost = GetProfile(ctx, cgi, QStringLiteral("Remote Host"));
        ctx.remoteAddress = GetProfile(ctx, cgi, QStringLiteral("Remote Address"));
        ctx.requestRange = GetProfile(ctx, cgi, QStringLiteral("Request Range"));
        ctx.referer = GetProfile(ctx, cgi, QStringLiteral("Referer"));
        ctx.from = GetProfile(ctx, cgi, QStringLiteral("From"));
        ctx.userAgent = GetProfile(ctx, cgi, QStringLiteral("User Agent"));
        ctx.authUser = GetProfile(ctx, cgi, QStringLiteral("Authenticated Username"));
        ctx.authPass = GetProfile(ctx, cgi, QStringLiteral("Authenticated Password"));
        ctx.authRealm = GetProfile(ctx, cgi, QStringLiteral("Authentication Realm"));
        ctx.authMethod = GetProfile(ctx, cgi, QStringLiteral("Authentication Method"));
        ctx.contentType = GetProfile(ctx, cgi, QStringLiteral("Content Type"));
        const QString length = GetProfile(ctx, cgi, QStringLiteral("Content Length"));
        // A missing length means 0, but one that is no number throws and ends the reading here,
        // leaving the port, the files and the form fields unread.
        ctx.contentLength = length.trimmed().isEmpty() ? 0 : qint32(checkedNumber(length, 0, INT_MAX));
        const QString port = GetProfile(ctx, cgi, QStringLiteral("Server Port"));
        // -1 stands for a port that was not given, since 0 is within the accepted range.
        ctx.serverPort = port.trimmed().isEmpty() ? -1 : qint32(checkedNumber(port, 0, 65535));

        const QString system = QStringLiteral("System");
        const QString content = GetProfile(ctx, system, QStringLiteral("Content File"));
        // The content file is optional and may be absent. The output file below is required: an
        // empty value there throws.
        if (!content.isEmpty())
            ctx.contentFile = RequireSpoolPath(content, "Content File");
        ctx.SetOutputFile(RequireSpoolPath(GetProfile(ctx, system, QStringLiteral("Output File")), "Output File"));
        // The answer starts empty; the request core writes it to the output
        // file when the request ends.
        ctx.response.Clear();

        // Converts seconds to a fraction of a day: "-18000" gives -18000 / 86400, about -0.208. A
        // missing or unreadable offset gives 0.
        ctx.gmtOffset = LeadingNumber(GetProfile(ctx, system, QStringLiteral("GMT Offset"))) / 86400.0;
        ctx.debugMode = StartsWithUpperY(GetProfile(ctx, system, QStringLiteral("Debug Mode")));

        ReadAcceptTypes(ctx);
        ReadExtraHeaders(ctx);
        // Must come after the request method has been set. It logs its own errors, so a bad form
        // section does not reach the handlers below.
        GetFormTuples(ctx);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("InitializeCGI"), e);
    } catch (...) {
        LogError(QStringLiteral("InitializeCGI"), RuntimeError(ErrNo::Unexpected, QStringLiteral("Unexpected error")));
    }
}

const QString& RequestContext::OutputFile()
{
    // The scratch name is made at the first call and kept for later ones. The flag is cleared
    // before the name is requested, so an empty name is not tried again and m_outputFile stays as
    // it was.
    if (m_scratchOutput) {
        m_scratchOutput = false;
        const QString name = GetMsgFileName();
        if (!name.isEmpty())
            m_outputFile = Paths::workFolder() + QLatin1Char('/') + name + QStringLiteral(".txt");
    }
    return m_outputFile;
}

// Content type and length, request range, physical path, GMT offset and debug mode are not set
// here and keep what the context already held. Nothing is caught here either, so an exception
// reaches the caller.
void InitializeInternal(RequestContext& ctx, const WebRequest& web, const QString& path)
{
    ctx.web = &web;
    const QString version = QString::number(Version::Major) + QLatin1Char('.') + QString::number(Version::Minor);
    ctx.serverSoftware = QStringLiteral("Parlorix/") + version;
    ctx.version = QStringLiteral("ParlorixInternal/") + version;
    ctx.serverName = ConfigServerName;
    ctx.serverAdmin = AdminAddress;
    ctx.logicalPath = UrlDecode(path);
    ctx.executablePath = QStringLiteral("/");
    ctx.serverPort = web.Port();
    ctx.userAgent = web.GetHeaderItemValue(QStringLiteral("USER-AGENT"));
    // The host is filled with the address, so both fields hold the same text on this route.
    ctx.remoteHost = web.GetCGIVariable(QStringLiteral("REMOTE_ADDR"));
    ctx.UseScratchOutputFile();
    ctx.authMethod = web.GetCGIVariable(QStringLiteral("AUTH_TYPE"));
    ctx.authUser = web.GetCGIVariable(QStringLiteral("REMOTE_USER"));
    ctx.authPass = web.GetCGIVariable(QStringLiteral("REMOTE_PASSWORD"));
    ctx.authRealm = web.GetCGIVariable(QStringLiteral("AUTH_REALM"));
    ctx.cookie = web.GetHeaderItemValue(QStringLiteral("COOKIE"));
    ctx.queryString = web.GetCGIVariable(QStringLiteral("QUERY_STRING"));
    ctx.remoteAddress = web.GetCGIVariable(QStringLiteral("REMOTE_ADDR"));
    ctx.requestMethod = web.GetCGIVariable(QStringLiteral("REQUEST_METHOD"));
    // The access log names the referring page on this route too.
    ctx.referer = web.GetHeaderItemValue(QStringLiteral("REFERER"));
    ctx.response.Clear();
}

QString GetFormField(const RequestContext& ctx, const QString& name)
{
    // While continuesLogin is set, all three field lookups act as if the request had no fields,
    // whichever route it came by.
    if (ctx.continuesLogin)
        return QString();
    // An exception from either source becomes an empty value, without a log entry.
    try {
        if (WebServerActive)
            return ctx.web ? ctx.web->GetFormItemValue(name.toLower(), 0) : QString();
        for (const FormTuple& t : ctx.formTuples)
            if (t.key.compare(name, Qt::CaseInsensitive) == 0)
                return VTrim(t.value);
    } catch (...) {
    }
    return QString();
}

bool FormFieldPresent(const RequestContext& ctx, const QString& name)
{
    if (ctx.continuesLogin)
        return false;
    // Only the first value is looked at, so a field sent several times counts as absent when its
    // first value is empty.
    if (WebServerActive)
        return ctx.web && !ctx.web->GetFormItemValue(name.toLower(), 0).isEmpty();
    for (const FormTuple& t : ctx.formTuples)
        if (t.key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QStringList GetFormFieldValues(const RequestContext& ctx, const QString& name)
{
    QStringList values;
    if (ctx.continuesLogin)
        return values;
    if (WebServerActive) {
        if (!ctx.web)
            return values;
        return ctx.web->GetFormItemValues(name.toLower());
    }
    // With the keys "to", "to_1" and "to_2", asking for "to" returns all three values, whereas
    // GetFormField matches the exact name only and returns the first.
    for (const FormTuple& t : ctx.formTuples)
        if (t.key.compare(name, Qt::CaseInsensitive) == 0 || IsRepeatKey(t.key, name))
            values << t.value;
    return values;
}

QString UrlDecode(const QString& text)
{
    if (!text.contains(QLatin1Char('%')))
        return text;
    // The usual case: the text is converted as a whole, so that escaped bytes next to each other
    // can form one UTF-8 character.
    if (QStringView(text).isValidUtf16())
        return PercentDecoded(text.toUtf8(), PercentReading::Lenient);
    // A lone surrogate (script text may hold one) has no UTF-8 form: it is
    // kept as it is, and the text on either side decoded.
    QString out;
    // Start of the stretch not yet decoded. For "%41", a lone surrogate and "%42", the surrogate
    // is met at index 3: "A" and the surrogate are appended, `from` becomes 4, and the final
    // return adds "B".
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A proper pair is stepped over as a unit, otherwise its second half would be taken for a
        // lone surrogate.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate()) {
            out += PercentDecoded(QStringView(text).mid(from, i - from).toUtf8(), PercentReading::Lenient);
            out += c;
            from = i + 1;
        }
    }
    return out + PercentDecoded(QStringView(text).mid(from).toUtf8(), PercentReading::Lenient);
}

QString HexToChar(const QString& two)
{
    const int hi = HexDigit(two, 0);
    const int lo = HexDigit(two, 1);
    // The length is checked as well as the digits, because a text of three or more characters
    // could still start with two valid ones.
    if (two.size() != 2 || hi < 0 || lo < 0)
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
    // "E9" gives 14 * 16 + 9 = 233, the character "é".
    return QString(QChar(char16_t(hi * 16 + lo)));
}

QString DecodePlusSigns(QString& text)
{
    // For form-encoded text this belongs before UrlDecode: a "+" sent as "%2B" would otherwise be
    // decoded first and then turned into a blank.
    text.replace(QLatin1Char('+'), QLatin1Char(' '));
    return text;
}

int SplitCommandArgs(RequestContext& ctx)
{
    const QString s = VTrim(ctx.commandLine);
    const qsizetype n = s.size();
    if (n == 0)
        return 0;
    QStringList args;
    qsizetype p = 0;
    // At most eight arguments are cut off in the loop, and the remainder, blanks included, becomes
    // the ninth. Quotes have no special meaning.
    while (p < n - 1 && args.size() < MaxArgs - 1) {
        const qsizetype b = s.indexOf(QLatin1Char(' '), p);
        if (b < 0)
            break;
        args << VTrim(s.mid(p, b - p));
        p = b + 1;
        // Skipping the whole run of blanks avoids empty arguments: "a  b c" gives "a", "b" and
        // "c". The last one is added after the loop, which ends when no blank is left or only one
        // character remains.
        while (p < n && s.at(p) == QLatin1Char(' '))
            ++p;
    }
    args << VTrim(s.mid(p));
    ctx.args = args;
    return int(args.size());
}

void ReadAcceptTypes(RequestContext& ctx)
{
    ctx.acceptTypes = ReadTuples(ctx, QStringLiteral("Accept"), MaxAcceptTypes);
}

void ReadExtraHeaders(RequestContext& ctx)
{
    ctx.extraHeaders = ReadTuples(ctx, QStringLiteral("Extra Headers"), MaxExtraHeaders);
    // Cleared first so that a request without a cookie header does not keep an earlier value. If
    // several keys match, the last one wins.
    ctx.cookie.clear();
    for (const FormTuple& t : ctx.extraHeaders)
        if (t.key.toLower() == QLatin1String("cookie"))
            ctx.cookie = t.value;
}

void GetFormTuples(RequestContext& ctx)
{
    // Emptied before the method is tested, so a request that is not a POST ends up with no fields
    // instead of those the context held before.
    ctx.formTuples.clear();
    ctx.hugeTuples.clear();
    ctx.fileTuples.clear();
    // Form fields come from a POST body only, whatever else the profile
    // file lists: a link or an image can never fill in a form.
    if (ctx.requestMethod.compare(QLatin1String("POST"), Qt::CaseInsensitive) != 0)
        return;
    try {
        ctx.formTuples = ReadTuples(ctx, QStringLiteral("Form Literal"), MaxFormTuples);

        const QString external = QStringLiteral("Form External");
        for (const QString& key : SectionKeys(ctx, external)) {
            // Literal and external fields share one list and one limit: after 98 literal fields,
            // only two external ones are taken.
            if (ctx.formTuples.size() >= MaxFormTuples)
                break;
            // A bad path or length throws out of the whole reading: fields appended so far remain,
            // but later external fields and the two sections below are not read.
            ctx.formTuples.append(FormTuple{key, ReadExternalValue(GetProfile(ctx, external, key))});
        }

        ctx.hugeTuples.clear();
        const QString huge = QStringLiteral("Form Huge");
        for (const QString& key : SectionKeys(ctx, huge)) {
            if (ctx.hugeTuples.size() >= MaxHugeTuples)
                break;
            // The value is an offset and a length, so "1024 5000" means 5000 bytes from offset
            // 1024. Only these numbers are stored; the data itself is not read here.
            const QStringList parts = GetProfile(ctx, huge, key).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (parts.size() != 2)
                throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
            HugeTuple t;
            t.key = key;
            t.offset = qint32(checkedNumber(parts.at(0), 0, INT_MAX));
            t.length = qint32(checkedNumber(parts.at(1), 0, INT_MAX));
            ctx.hugeTuples.append(t);
        }

        ctx.fileTuples.clear();
        const QString file = QStringLiteral("Form File");
        for (const QString& key : SectionKeys(ctx, file)) {
            if (ctx.fileTuples.size() >= MaxFileTuples)
                break;
            FileTuple t;
            t.key = key;
            // Parsed before it is appended, so a malformed entry throws without leaving a
            // half-filled tuple in the list.
            ParseFileTuple(GetProfile(ctx, file, key), t);
            ctx.fileTuples.append(t);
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
    // "[up/a.tmp] 512 text/plain binary [my notes.txt]" splits into path, length 512, type,
    // encoding and client name. Type and encoding may be empty, but their separating blanks must
    // still be there.
    const QRegularExpressionMatch m = re.match(value);
    if (!m.hasMatch())
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Malformed file field: ") + value);
    // The tuple is filled step by step, so after an exception from the path or length check it may
    // be partly set and should not be used.
    tuple.path = RequireSpoolPath(m.captured(1), "Form File");
    tuple.length = qint32(checkedNumber(m.captured(2), 0, INT_MAX));
    tuple.contentType = m.captured(3);
    tuple.transferEncoding = m.captured(4);
    tuple.clientName = m.captured(5);
}

void OutputLine(RequestContext& ctx, const QString& text)
{
    ctx.response.WriteLine(text);
}

void SendNoResponse(RequestContext& ctx)
{
    // A line break inside the value would end the Server line early and turn the rest into a
    // header of its own.
    QString software = ctx.serverSoftware;
    software.remove(QLatin1Char('\r'));
    software.remove(QLatin1Char('\n'));
    // Cookies already set by this request (a login that lands on a page
    // answering 204) stay: dropping them would log the user out again.
    QList<QByteArray> cookies;
    {
        // The cookies have to be copied out before the Rewind below discards the answer written so
        // far.
        const QByteArray& bytes = ctx.response.Bytes();
        // Without a blank line the header is still being written, so everything so far is
        // searched. With one, the body is left out, and text there that looks like a cookie line
        // is ignored.
        const qsizetype headerEnd = bytes.indexOf("\r\n\r\n");
        const QByteArray head = headerEnd < 0 ? bytes : bytes.left(headerEnd);
        for (const QByteArray& line : head.split('\n')) {
            const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
            // "Set-Cookie:" is 11 characters long, so a line with nothing after the colon is
            // dropped. Header names are compared without regard to case.
            if (l.size() > 11 && qstrnicmp(l.constData(), "Set-Cookie:", 11) == 0)
                cookies << l;
        }
    }
    ctx.response.Rewind();
    OutputLine(ctx, QStringLiteral("HTTP/1.0 204 No Response"));
    OutputLine(ctx, QStringLiteral("Server: ") + software);
    for (const QByteArray& cookie : cookies)
        OutputLine(ctx, QString::fromUtf8(cookie));
    // The empty line closes the header; a 204 answer has no body after it.
    OutputLine(ctx, QString());
    ctx.headerSent = true;
}

void SendNotFound(RequestContext& ctx)
{
    // Unlike SendNoResponse, this drops any cookies already written along with the rest of the
    // answer.
    ctx.response.Rewind();
    // Written raw, so the text carries its own line ends, including the blank line between header
    // and body.
    ctx.response.WriteRaw("HTTP/1.0 404 Not Found\r\nContent-type: text/html\r\n\r\n<html><body>Not found</body></html>\r\n");
    ctx.headerSent = true;
}
