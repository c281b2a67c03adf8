// Rooms, names, the lines the server writes by itself, the room log, the
// spots and the smileys of the built-in chat.
#include "ChatCommon.h"

#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Html.h"
#include "common/TextFiles.h"
#include "common/fs/Fs.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/RequestIds.h"
#include "server/request/RequestStart.h"
#include "server/request/Templates.h"
#include "server/settings/Settings.h"

#include <QDir>
#include <QHash>
#include <QRandomGenerator>

#include <fcntl.h>

namespace {

RuntimeError noRoom()
{
    return RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("The user is in no chat room of this board"));
}

// Decimal digits only (at most nine), else 0.
qint32 digitsValue(const QString& text)
{
    return DigitsId(text).value_or(0);
}

CForum& roomOrThrow(CGI& cgi)
{
    CForum* room = UserChatRoom(cgi);
    if (!room)
        throw noRoom();
    return *room;
}

// Log text on one line: a line break (CR LF, CR or LF) becomes a blank,
// other control characters are written "\xNN".
QString logText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (u == '\r' || u == '\n') {
            if (u == '\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            out += QLatin1Char(' ');
        } else if (u < 0x20 || u == 0x7f) {
            out += QStringLiteral("\\x") + QString::number(u, 16).rightJustified(2, QLatin1Char('0'));
        } else {
            out += text.at(i);
        }
    }
    return out;
}

// The spot folder of a room: its setting as a folder inside the HTML
// folder (relative to it, or an absolute path that lies inside it); "" for
// anything else or a folder that does not exist.
QString spotFolder(const QString& setting)
{
    const QString path = Paths::fromWindows(setting).trimmed();
    if (path.isEmpty())
        return QString();
    const QString htmlRoot = QDir(Paths::installRoot() + QStringLiteral("/HTML")).canonicalPath();
    if (htmlRoot.isEmpty())
        return QString();
    const QString folder = QDir(QDir::isAbsolutePath(path) ? path : htmlRoot + QLatin1Char('/') + path).canonicalPath();
    if (folder.isEmpty() || !(folder == htmlRoot || folder.startsWith(htmlRoot + QLatin1Char('/'))))
        return QString();
    return folder;
}

// Where `find` first stands in `text` from `from` on, case ignored; -1
// when nowhere. A text that begins with a character no other character
// folds to (ASCII other than letters, as the ":" of the smileys) is found by
// that character exactly and the rest compared ignoring case: the same
// answer as a search ignoring case throughout, at a fraction of its cost.
qsizetype indexIgnoringCase(const QString& text, const QString& find, qsizetype from)
{
    const char16_t first = find.at(0).unicode();
    const bool caseless = first < 0x80 && !((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'));
    if (!caseless)
        return text.indexOf(find, from, Qt::CaseInsensitive);
    const QStringView rest = QStringView(find).sliced(1);
    for (qsizetype at = text.indexOf(QChar(first), from); at >= 0; at = text.indexOf(QChar(first), at + 1)) {
        if (at + find.size() > text.size())
            return -1;
        if (QStringView(text).sliced(at + 1, rest.size()).compare(rest, Qt::CaseInsensitive) == 0)
            return at;
    }
    return -1;
}

// Where `find` first stands outside a tag, case ignored; -1 when nowhere.
qsizetype indexOutsideTags(const QString& text, const QString& find)
{
    if (find.isEmpty())
        return -1;
    qsizetype at = indexIgnoringCase(text, find, 0);
    while (at >= 0) {
        // Inside a tag when the last "<" before it is not closed by a ">".
        const qsizetype open = text.lastIndexOf(QLatin1Char('<'), at);
        if (open < 0 || text.lastIndexOf(QLatin1Char('>'), at) > open)
            return at;
        at = indexIgnoringCase(text, find, at + 1);
    }
    return -1;
}

}   // namespace

// ---- rooms ----

CForum* ChatRoomFor(CGI& cgi, qint32 forumId)
{
    if (forumId <= 0 || !oCatalog || !cgi.currentUser)
        return nullptr;
    CBoard* board = oCatalog->board(cgi.currentBoardId);
    if (!board)
        return nullptr;
    CForum* forum = board->forum(forumId);
    if (!forum)
        return nullptr;
    const auto visible = board->SecureForumList(*cgi.currentUser);
    if (!visible || !visible->contains(QString::number(forumId)))
        return nullptr;
    return forum;
}

qint32 ChatRoomNamed(CGI& cgi, const QString& digits)
{
    const qint32 id = digitsValue(digits);
    return ChatRoomFor(cgi, id) ? id : 0;
}

CForum* UserChatRoom(CGI& cgi)
{
    return cgi.currentUser ? ChatRoomFor(cgi, cgi.currentUser->chatRoom) : nullptr;
}

// ---- names ----

QString ChatShownName(const CGI& cgi)
{
    if (!cgi.currentUser)
        return QString();
    return cgi.showRealNames ? cgi.currentUser->fullName(cgi.authMode) : cgi.currentUser->authUser;
}

QString ChatLinkedName(const CGI& cgi, bool always)
{
    const QString name = HtmlEscape(ChatShownName(cgi));
    const qint32 id = cgi.currentUser ? cgi.currentUser->userId : 0;
    if (id <= 0 && !always)
        return name;
    return QStringLiteral("<a href=\"javascript:openPeek(") + QString::number(id) + QStringLiteral(")\">") + name
        + QStringLiteral("</a>");
}

QString ChatScriptArgument(const QString& text)
{
    return HtmlEscape(JavaScriptEscape(text).replace(QLatin1Char('%'), QStringLiteral("\\x25")));
}

QString ChatWhisperText(const QString& text)
{
    QString out;
    out.reserve(qMin<qsizetype>(text.size(), 255));
    for (qsizetype i = 0; i < text.size() && out.size() < 255; ++i) {
        const char16_t u = text.at(i).unicode();
        if (u == '\r' || u == '\n' || u == '\t') {
            if (u == '\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            out += QLatin1Char(' ');
        } else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f)) {
            continue;
        } else if (u == '<') {
            out += QLatin1Char('(');
        } else if (u == '>') {
            out += QLatin1Char(')');
        } else {
            out += text.at(i);
        }
    }
    return out;
}

// ---- lines ----

void ChatAddLine(CForum& room, qint32 userId, qint32 whisperId, const QString& message, const QString& fullName,
                 const QString& whisperName)
{
    auto line = std::make_shared<CChat>();
    line->Create(userId, room.forumId, whisperId, message, fullName, whisperName);
    room.chat.add(std::move(line));
}

void SendChatList(CGI& cgi, QString text, const QString& listMarker, const QString& options)
{
    const qsizetype at = text.toLower().indexOf(listMarker);
    if (at < 0) {
        cgi.SendLine(FillTemplate(cgi, text, {}));
        return;
    }
    const qsizetype lineStart = text.lastIndexOf(QLatin1Char('\n'), at) + 1;
    qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), at);
    lineEnd = lineEnd < 0 ? text.size() : lineEnd + 1;
    QString before = text.left(lineStart);
    QString after = text.mid(lineEnd);
    QString line = text.mid(lineStart, lineEnd - lineStart);
    if (!line.endsWith(QLatin1Char('\n')))
        line += QStringLiteral("\r\n");
    // The options are values: they go in after the template's text was expanded.
    cgi.SendLine(FillTemplate(cgi, before, {}) + line + options + FillTemplate(cgi, after, {}));
}

void CHAT_Activity(CGI& cgi, const QString& html)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_Activity"));
    CForum& room = roomOrThrow(cgi);
    ChatAddLine(room, 0, 0, html, QString(), QString());
    room.lastChatDate = QDateTime::currentDateTime();
}

void CHAT_ActivityWhisper(CGI& cgi, const QString& html, qint32 addressee)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_ActivityWhisper"));
    CForum& room = roomOrThrow(cgi);
    ChatAddLine(room, 0, addressee, html, QString(), QStringLiteral("Someone?"));
}

void CHAT_Log(CGI& cgi, const QString& text)
{
    const CForum* room = UserChatRoom(cgi);
    if (!room || !room->chatLogging || !cgi.currentUser)
        return;
    const CBoard* board = oCatalog ? oCatalog->board(cgi.currentUser->boardId) : nullptr;
    const QString name = board && board->showRealNames ? cgi.currentUser->fullName(cgi.authMode) : cgi.currentUser->authUser;
    const QString entry = LogFormat::Stamp(QDateTime::currentDateTime()) + QLatin1Char(' ') + logText(name)
        + QStringLiteral(": ") + logText(text) + QStringLiteral("\r\n");
    const QString path = Paths::logsFolder() + QStringLiteral("/chat-") + QString::number(room->forumId) + QStringLiteral(".log");
    // One write on an appending descriptor: entries of other requests and
    // processes never mix inside one entry.
    Fs::ScopedFd fd = Fs::tryOpen(path, O_WRONLY | O_APPEND | O_CREAT, 0640);
    if (!fd)
        return;
    const QByteArray bytes = entry.toUtf8();
    Fs::tryWriteAll(fd.get(), bytes.constData(), bytes.size());
}

void CHAT_Spot(CGI& cgi)
{
    CForum* room = UserChatRoom(cgi);
    if (!room || room->chatSpotMode == 0)
        return;
    const QString folder = spotFolder(room->chatSpotPath);
    if (folder.isEmpty())
        return;
    if (room->chatSpotCount + 1 < room->chatSpotFreq) {
        ++room->chatSpotCount;
        return;
    }
    room->chatSpotCount = 0;

    // The numbered spot files: "<n>.html", the extension in any case.
    QHash<qint32, QString> files;
    qint32 highest = 0;
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        if (!name.endsWith(QStringLiteral(".html"), Qt::CaseInsensitive))
            continue;
        const qint32 number = digitsValue(name.section(QLatin1Char('.'), 0, 0));
        if (number <= 0)
            continue;
        if (!files.contains(number))
            files.insert(number, name);
        highest = qMax(highest, number);
    }
    if (highest == 0)
        return;

    qint32 spot;
    if (room->chatSpotMode == 2) {
        spot = qint32(QRandomGenerator::global()->bounded(quint32(highest))) + 1;
    } else {
        room->chatSpotPos = room->chatSpotPos + 1 > highest ? 1 : room->chatSpotPos + 1;
        spot = room->chatSpotPos;
    }
    const auto file = files.constFind(spot);
    if (file == files.cend())
        return;
    const QString text = ReadFile(cgi, folder + QLatin1Char('/') + *file);
    ChatAddLine(*room, 0, 0, text, QString(), QString());
}

// ---- smileys ----

QString CHAT_IconChange(const QString& text, const QString& find, const QString& replacement)
{
    const qsizetype at = indexOutsideTags(text, find);
    if (at < 0)
        return text;
    QString out = text;
    out.replace(at, find.size(), replacement);
    return out;
}

QString CHAT_Icon(const QString& text)
{
    if (!text.contains(QLatin1Char(':')))
        return text;
    const auto image = [](const char* file) {
        return QStringLiteral("<img src=\"") + ImagePath + QLatin1String(file) + QStringLiteral("\">");
    };
    QString out = CHAT_IconChange(text, QStringLiteral(":)"), image("chat/smiley.gif"));
    out = CHAT_IconChange(out, QStringLiteral(":("), image("chat/smiley-frown.gif"));
    return CHAT_IconChange(out, QStringLiteral(":o"), image("chat/smiley-surprise.gif"));
}
