// The preview of a message being written, with the spelling round trip
// ("PREVIEW", and the preview step of "MSGDONE").
#include "HtmlSanitiser.h"
#include "PostingCommon.h"
#include "Spelling.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/fs/Fs.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Macros.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"
#include "server/request/ChangeGuard.h"

#include <QFile>
#include <QLocale>

using namespace posting;

namespace {

QString flagText(bool on) { return on ? QStringLiteral("-1") : QStringLiteral("0"); }
bool flagValue(const QString& text) { return text.trimmed() != QLatin1String("0") && !text.trimmed().isEmpty(); }

// Marks that stand for the word links while the body is converted and
// filtered: they are plain text to the filter and cannot come from a user
// (they are taken out of every body first).
const QChar MarkOpen(0xE000);
const QChar MarkClose(0xE001);

QByteArray previewBytes(const QString& body) { return (body + QStringLiteral("\r\n")).toUtf8(); }

// Writes a preview file whole (temp file, flush, rename), or throws and
// leaves the former content as it was.
void writePreviewFile(const QString& path, const QString& body)
{
    Fs::replaceAtomically(path, previewBytes(body), 0600);
}

QString readPreviewFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Path/File access error"));
    return QString::fromUtf8(f.readAll());
}

// Each line end (CR LF, CR or LF) gets "<br>" before it.
QString breaksToHtml(const QString& body)
{
    QString out;
    out.reserve(body.size() + body.size() / 8);
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body.at(i);
        if (c == QLatin1Char('\r') || (c == QLatin1Char('\n') && (i == 0 || body.at(i - 1) != QLatin1Char('\r'))))
            out += QStringLiteral("<br>");
        out += c;
    }
    return out;
}

void missingFilePage(CGI& cgi)
{
    cgi.SendHeader();
    cgi.SendLine(QStringLiteral("<html><body bgcolor=\"White\"><font face=\"Arial,Helv\"><b>ERROR!</b><p>"));
    cgi.SendLine(QStringLiteral("Your temporary message file was not found. Please use your browser to go BACK to the form "
                                "which contains your message and post the message again.</font>"));
    cgi.SendPageEnd();
}

// Puts the word links in the place of their marks; a mark that the filter
// left inside a tag (an attribute value) gets the plain word.
QString placeLinks(const QString& html, const QStringList& links, const QStringList& plain)
{
    QString out;
    bool inTag = false;
    for (qsizetype i = 0; i < html.size(); ++i) {
        const QChar c = html.at(i);
        if (c == QLatin1Char('<'))
            inTag = true;
        else if (c == QLatin1Char('>'))
            inTag = false;
        if (c != MarkOpen) {
            out += c;
            continue;
        }
        const qsizetype end = html.indexOf(MarkClose, i + 1);
        if (end < 0)
            break;
        const int index = html.mid(i + 1, end - i - 1).toInt();
        if (index >= 0 && index < links.size())
            out += inTag ? plain.at(index) : links.at(index);
        i = end;
    }
    return out;
}

}   // namespace

void PX_MsgPreview(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgPreview"));
    // The preview keeps the text in a file, and may add a word to the
    // dictionary: only from this server's form.
    if (!RequireChange(cgi))
        return;
    cgi.SendHeader();
    CUser& user = *cgi.currentUser;
    const bool returnPass = !GetFormField(cgi, QStringLiteral("DATA")).isEmpty();
    const QString owner = previewOwner(cgi);

    bool breaks = false, anonymous = false, pre = false, file = false, spell = false;
    QString tmpName, name, email, subject, body, tail;
    qint32 parentId = 0, editId = 0, forumId = 0;
    qint32 position = 0;
    QString word;

    if (returnPass) {
        const QString data = GetFormField(cgi, QStringLiteral("DATA"));
        const qsizetype amp = data.indexOf(QLatin1Char('&'));
        if (amp < 0)
            throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
        const QString head = data.left(amp);
        const QString rest = data.mid(amp + 1);
        const qsizetype comma = head.indexOf(QLatin1Char(','));
        if (comma < 0)
            throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
        word = decodeValue(head.left(comma));
        position = toId(head.mid(comma + 1));
        // The values in their fixed order; the subject runs to the end.
        const qsizetype s = rest.indexOf(QStringLiteral("&s="));
        const QString before = s >= 0 ? rest.left(s) : rest;
        subject = s >= 0 ? decodeValue(rest.mid(s + 3)) : QString();
        const QStringList parts = before.split(QLatin1Char('&'));
        auto value = [&](int i) { return i < parts.size() ? parts.at(i).mid(2) : QString(); };
        breaks = flagValue(value(0));
        anonymous = flagValue(value(1));
        pre = flagValue(value(2));
        file = flagValue(value(3));
        tmpName = value(4) + QStringLiteral(".TMP");
        parentId = toId(value(5));
        editId = toId(value(6));
        forumId = toId(value(7));
        if (cgi.authMode == 2) {
            name = decodeValue(value(8));
            email = decodeValue(value(9));
        }
        if (!previewNameValid(tmpName))
            throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument (file name)"));
        spell = true;
    } else {
        if (cgi.authMode == 2) {
            name = cleanLine(GetFormField(cgi, QStringLiteral("NAME"))).left(40);
            email = cleanLine(GetFormField(cgi, QStringLiteral("EMAIL"))).left(50);
        }
        breaks = !GetFormField(cgi, QStringLiteral("BREAKS")).isEmpty();
        anonymous = !GetFormField(cgi, QStringLiteral("ANONYMOUS")).isEmpty();
        file = !GetFormField(cgi, QStringLiteral("FILE")).isEmpty();
        pre = !GetFormField(cgi, QStringLiteral("PRE")).isEmpty();
        spell = !GetFormField(cgi, QStringLiteral("SPELL")).isEmpty();
        if (pre)
            breaks = false;
        subject = GetFormField(cgi, QStringLiteral("SUBJECT"));
        if (subject.isEmpty())
            subject = QStringLiteral("No Topic");
        subject = QuotesToApostrophes(cleanLine(subject).left(255));
        parentId = toIdOrZero(GetFormField(cgi, QStringLiteral("PARENTMSG")));
        editId = toIdOrZero(GetFormField(cgi, QStringLiteral("EDITMSG")));
        forumId = toId(GetFormField(cgi, QStringLiteral("FORUMID")));
    }

    // The post form's tests, before any file is made or changed.
    CBoard& board = userBoard(cgi);
    if (!postAccess(cgi, board, forumId))
        return;
    CForum& forum = boardForum(board, forumId);
    forum.ConfirmLoad();
    std::shared_ptr<CMessage> edited;
    if (editId > 0) {
        edited = forum.message(editId);
        if (!edited || !mayEdit(user, edited->userId, forum.forumId)) {
            SendNoResponse(cgi);
            return;
        }
    }
    // A reply answers a message of this conference that the user may see.
    if (parentId != 0 && !visibleMessage(forum, user, parentId)) {
        missingParentPage(cgi);
        return;
    }

    // A word for the custom dictionary, from logged-in users only.
    if (!GetFormField(cgi, QStringLiteral("ADD")).isEmpty() && !cgi.isGuest && cgi.authMode != 2 && user.userId > 0) {
        const QString bad = GetFormField(cgi, QStringLiteral("BADWORD")).trimmed();
        if (SpellingEngine* engine = Speller(); engine && AcceptableCustomWord(bad))
            engine->AddWord(bad);
    }
    QString activity = QStringLiteral("previewing a msg");
    cgi.LogActivity(activity);

    if (returnPass) {
        const QString path = ownedPreviewPath(tmpName, owner);
        if (path.isEmpty()) {
            cgi.response.Rewind();
            cgi.headerSent = false;
            missingFilePage(cgi);
            return;
        }
        body = readPreviewFile(path);
        TrimTrailingNewlines(body);
        QString replacement = GetFormField(cgi, QStringLiteral("CHANGE"));
        if (replacement.isEmpty())
            replacement = GetFormField(cgi, QStringLiteral("WORD"));
        // Only a word still standing where the link said: a stale link
        // (a page from before an earlier change) leaves the text alone.
        if (!replacement.isEmpty() && position >= 1 && body.mid(position - 1, word.size()) == word) {
            body = NeutraliseScriptFully(ReplaceSpan(body, position, int(word.size()), replacement));
            body.remove(MarkOpen);
            body.remove(MarkClose);
            writePreviewFile(path, body);
        }
        tail = QStringLiteral("&") + GetFormField(cgi, QStringLiteral("DATA")).mid(GetFormField(cgi, QStringLiteral("DATA")).indexOf(QLatin1Char('&')) + 1);
    } else {
        body = NeutraliseScriptFully(GetFormField(cgi, QStringLiteral("BODY")));
        body.remove(MarkOpen);
        body.remove(MarkClose);
        tmpName = newPreviewName(owner, previewBytes(body).size());
        if (tmpName.isEmpty())
            throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Path/File access error (no preview file name)"));
        try {
            writePreviewFile(PreviewFolder() + QLatin1Char('/') + tmpName, body);
        } catch (const RuntimeError&) {
            forgetPreview(tmpName);
            throw;
        }
        tail = QStringLiteral("&b=") + flagText(breaks) + QStringLiteral("&a=") + flagText(anonymous) + QStringLiteral("&f=")
            + flagText(pre) + QStringLiteral("&h=") + flagText(file) + QStringLiteral("&t=") + tmpName.left(8)
            + QStringLiteral("&p=") + QString::number(parentId) + QStringLiteral("&e=") + QString::number(editId)
            + QStringLiteral("&c=") + QString::number(forumId);
        if (cgi.authMode == 2)
            tail += QStringLiteral("&n=") + encodeValue(name) + QStringLiteral("&m=") + encodeValue(email);
        tail += QStringLiteral("&s=") + encodeValue(subject);
    }

    // The shown copy: marks for the misspelled words, the conversions,
    // the filter, then the word links in place of the marks.
    QString shown = body;
    shown.remove(MarkOpen);
    shown.remove(MarkClose);
    std::vector<CWord> words;
    QStringList links, plain;
    if (spell) {
        CheckSpelling(shown, words);
        qsizetype shift = 0;
        for (const CWord& w : words) {
            QString wd = w.word;
            if (wd.contains(QLatin1Char(',')))
                wd = wd.left(wd.indexOf(QLatin1Char(',')));
            links << QStringLiteral("<a onmouseover=\"status='Click to look up word.';return true\" href=\"") + HtmlEscape(ScriptPath)
                    + HtmlEscape(ScriptName) + QStringLiteral("/spell?") + HtmlEscape(encodeValue(wd)) + QLatin1Char(',')
                    + QString::number(w.Offset) + HtmlEscape(tail) + QStringLiteral("\">") + HtmlEscape(wd)
                    + QStringLiteral("</a>");
            plain << HtmlEscape(wd);
            const QString mark = MarkOpen + QString::number(links.size() - 1) + MarkClose;
            shown = ReplaceSpan(shown, int(w.Offset + shift), w.Length, mark);
            shift += mark.size() - w.Length;
        }
    }
    if (words.empty())
        AutoLinkUrls(shown, forum.activeLinks, forum.activeImages);

    const QString path = GetHTMLFile(cgi, QStringLiteral("PREVIEW.HTML"), true);
    if (path.isEmpty())
        return;
    const QString text = ReadFile(cgi, path);
    QString page;
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.contains(QLatin1String("<px-spell"), Qt::CaseInsensitive)) {
            KeyedCollection<QString> attributes;
            ParseTag(line, QStringLiteral("<PX-SPELL"), attributes);
            const QString* html = attributes.find(QStringLiteral("html"));
            if (!html)
                throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument (PX-SPELL without html)"));
            if (!words.empty()) {
                QString h = *html;
                ReplaceStr(h, QStringLiteral("<PX-WORDS>"), qint64(words.size()));
                ReplaceStr(line, QStringLiteral("<PX-SPELL>"), h);
            } else {
                ReplaceStr(line, QStringLiteral("<PX-SPELL>"), QString());
            }
        }
        page += line;
        if (line.contains(QLatin1String("<form"), Qt::CaseInsensitive)) {
            auto hidden = [&](const char* field, const QString& value) {
                page += QStringLiteral("<input name=\"") + QLatin1String(field) + QStringLiteral("\" type=\"hidden\" value=\"")
                    + KeepPathsAsTyped(HtmlEscape(value)) + QStringLiteral("\">");
            };
            hidden("forumid", QString::number(forumId));
            if (parentId > 0)
                hidden("parentmsg", QString::number(parentId));
            if (editId > 0)
                hidden("editmsg", QString::number(editId));
            hidden("subject", subject);
            if (cgi.authMode == 2) {
                hidden("name", name);
                hidden("email", email);
            }
            hidden("body", tmpName);
            if (breaks)
                hidden("breaks", QStringLiteral("checked"));
            if (pre)
                hidden("pre", QStringLiteral("checked"));
            if (file)
                hidden("file", QStringLiteral("checked"));
            if (anonymous)
                hidden("anonymous", QStringLiteral("checked"));
        }
        page += QStringLiteral("\r\n");
    }

    if (breaks)
        shown = breaksToHtml(shown);
    if (pre)
        shown = QStringLiteral("\r<PRE>") + shown + QStringLiteral("</PRE>");
    ReplaceStr(shown, QStringLiteral("<!--"), QStringLiteral("(!--"));
    shown = placeLinks(SanitisePostedHtml(shown), links, plain);

    // An edit of a message stored as anonymous stays anonymous here.
    const bool shownAnonymous = anonymous || (edited && edited->anonymous);
    QString userName, userEmail;
    if (shownAnonymous) {
        userName = QStringLiteral("Anonymous");
    } else if (cgi.authMode == 2) {
        userName = name;
        userEmail = email;
    } else if (edited) {
        // A board that hides real names shows the login alone.
        userName = board.showRealNames ? edited->fullName() : edited->firstName;
        userEmail = edited->email;
    } else {
        userName = board.showRealNames ? user.fullName(cgi.authMode) : user.authUser;
        userEmail = user.email;
    }
    // What users typed is shown as typed: the page's path placeholders
    // never rewrite it (the body goes in after the expansion).
    ReplaceStr(page, QStringLiteral("<PX-CONFNAME>"), KeepPathsAsTyped(HtmlEscape(forum.name)));
    ReplaceStr(page, QStringLiteral("<PX-CONFID>"), qint64(forumId));
    ReplaceStr(page, QStringLiteral("<PX-USERID>"), shownAnonymous ? QString() : QString::number(user.userId));
    ReplaceStr(page, QStringLiteral("<PX-USERNAME>"), KeepPathsAsTyped(HtmlEscape(userName)));
    ReplaceStr(page, QStringLiteral("<PX-USEREMAIL>"), KeepPathsAsTyped(HtmlEscape(userEmail)));
    ReplaceStr(page, QStringLiteral("<PX-TOPIC>"), KeepPathsAsTyped(HtmlEscape(subject)));
    ReplaceStr(page, QStringLiteral("<PX-DATE>"),
               QLocale(QLocale::English, QLocale::UnitedStates).toString(QDate::currentDate(), QStringLiteral("dddd, MMMM d, yyyy")));
    ReplaceStr(page, QStringLiteral("<PX-MSGBODY>"), QStringLiteral("$$MSGBODY$$"));
    Macros(cgi, page);
    ReplaceStr(page, QStringLiteral("$$MSGBODY$$"), shown);
    cgi.SendLine(page);
}
