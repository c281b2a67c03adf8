#include "UserFields.h"
#include "Users.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Accounts.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/Authentication.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/HandOff.h"
#include "server/request/ChangeGuard.h"
#include "server/request/Templates.h"

using namespace userfields;

namespace {

// An id argument: digits with an optional leading minus sign.
std::optional<qint64> idArgument(const QString& text)
{
    const QString t = text.trimmed();
    const qsizetype start = t.startsWith(QLatin1Char('-')) ? 1 : 0;
    if (t.size() == start || t.size() - start > 9)
        return std::nullopt;
    for (qsizetype i = start; i < t.size(); ++i)
        if (t.at(i) < QLatin1Char('0') || t.at(i) > QLatin1Char('9'))
            return std::nullopt;
    return t.toLongLong();
}

bool managesOrAdministers(const CUser& user) { return user.isSysAdmin || user.isManager; }

// Another user, loaded by id for editing; null when there is no such row.
std::shared_ptr<CUser> loadById(CGI& cgi, qint32 id)
{
    if (id <= 0)
        return nullptr;
    const std::optional<PublicProfile> row = PublicProfileOf(id);
    if (!row)
        return nullptr;
    auto user = std::make_shared<CUser>();
    if (!user->GetUserInfo(row->login, RowContextOf(cgi), id).loaded)
        return nullptr;
    return user;
}

void sendNoSysAdminAccess(CGI& cgi)
{
    cgi.SendHeader();
    cgi.SendLine(QStringLiteral("<html><body bgcolor=\"White\">"));
    cgi.SendLine(QStringLiteral("<font face=\"Arial,Helv\" size=\"+1\" color=\"Red\">"));
    cgi.SendLine(QStringLiteral("<br><blockquote>You do not have access to System Administrator accounts.</blockquote>"));
    cgi.SendLine(QStringLiteral("</font></body></html>"));
}

// Removes the optional blocks of the edit form: the paging block where the
// board allows no paging, the e-mail block for an ordinary user of a board
// that verifies addresses; the markers of kept blocks go.
void cutBlocks(QString& page, const CBoard& board, const CUser& requester)
{
    const QString pagingOpen = QStringLiteral("<px-paging>");
    const QString pagingClose = QStringLiteral("</px-paging>");
    if (!board.paging)
        CutBlocks(page, pagingOpen, pagingClose, 1);
    ReplaceStr(page, pagingOpen, QString());
    ReplaceStr(page, pagingClose, QString());

    const QString emailOpen = QStringLiteral("<px-emailverify>");
    const QString emailClose = QStringLiteral("</px-emailverify>");
    if (board.emailVerify && !managesOrAdministers(requester)) {
        const qsizetype open = IndexOfIgnoringCase(page, emailOpen);
        const qsizetype close = open < 0 ? -1 : IndexOfIgnoringCase(page, emailClose, open);
        if (close >= 0)
            page.remove(open, close + emailClose.size() - open);
    }
    ReplaceStr(page, emailOpen, QString());
    ReplaceStr(page, emailClose, QString());
}

// The values of the edit form, put in after the form's own text was
// expanded (see FillTemplate).
TemplateValues editFormValues(const CUser& user)
{
    TemplateValues v = {{QStringLiteral("<PX-LOGIN>"), HtmlEscape(user.authUser)},
                        {QStringLiteral("<PX-FIRSTNAME>"), HtmlEscape(user.firstName)},
                        {QStringLiteral("<PX-LASTNAME>"), HtmlEscape(user.lastName)},
                        {QStringLiteral("<PX-PASSWORD1>"), QString()},
                        {QStringLiteral("<PX-PASSWORD2>"), QString()},
                        {QStringLiteral("<PX-EMAIL>"), HtmlEscape(user.email)},
                        {QStringLiteral("<PX-CITY>"), HtmlEscape(user.city)},
                        {QStringLiteral("<PX-STATE>"), HtmlEscape(user.state)},
                        {QStringLiteral("<PX-COUNTRY>"), HtmlEscape(user.country)},
                        {QStringLiteral("<PX-HOMEPAGE>"), HtmlEscape(user.homePage)},
                        {QStringLiteral("<PX-BIO>"), TextAreaText(ProfileTextAsTyped(user.bio))},
                        {QStringLiteral("<PX-SIGNATURE>"), TextAreaText(ProfileTextAsTyped(user.signature))},
                        {QStringLiteral("<px-pageYes>"), Checked(user.canPage)},
                        {QStringLiteral("<px-pageNo>"), Checked(!user.canPage)},
                        {QStringLiteral("<px-revYes>"), Checked(user.reverse)},
                        {QStringLiteral("<px-revNo>"), Checked(!user.reverse)},
                        {QStringLiteral("<px-fullviewYes>"), Checked(user.fullView)},
                        {QStringLiteral("<px-fullviewNo>"), Checked(!user.fullView)}};
    if (user.digest <= 2)
        for (int i = 0; i <= 2; ++i)
            v.emplace_back(QStringLiteral("<px-digest") + QString::number(i) + QLatin1Char('>'), Checked(user.digest == i));
    return v;
}

// Whose profile a request edits: the requesting user, or the user named
// after "?" for a requester who may manage him. `refused` when the answer
// has been given already.
struct EditTarget {
    std::shared_ptr<CUser> user;
    bool refused = false;
};

EditTarget editTarget(CGI& cgi, bool formPage)
{
    CUser& me = *cgi.currentUser;
    EditTarget t;
    const std::optional<qint64> id = idArgument(cgi.queryString);
    if (!cgi.queryString.trimmed().isEmpty() && !id) {
        Refuse(cgi);
        t.refused = true;
        return t;
    }
    if (!id || *id <= 0 || *id == me.userId || !managesOrAdministers(me)) {
        // The edit form of an ordinary user is always his own; his save of
        // another user's profile is refused.
        if (!formPage && id && *id != me.userId) {
            Refuse(cgi);
            t.refused = true;
            return t;
        }
        t.user = cgi.currentUser;
        return t;
    }
    std::shared_ptr<CUser> other = loadById(cgi, qint32(*id));
    if (!other) {
        Refuse(cgi);
        t.refused = true;
        return t;
    }
    if (other->isSysAdmin && !me.isSysAdmin) {
        if (formPage)
            sendNoSysAdminAccess(cgi);
        else
            Refuse(cgi);
        t.refused = true;
        return t;
    }
    if (!MayManageUser(me, *other)) {
        Refuse(cgi);
        t.refused = true;
        return t;
    }
    t.user = other;
    return t;
}

bool isGuestRequest(const CGI& cgi) { return cgi.isGuest || !cgi.currentUser || cgi.currentUser->userId <= 0; }

void sendGuestPage(CGI& cgi)
{
    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, QStringLiteral("GUEST.HTML"), true);
    if (!path.isEmpty())
        SendFile(cgi, path);
}

QString field(const CGI& cgi, const char* name) { return GetFormField(cgi, QString::fromLatin1(name)); }

// A number field of the save: its value, the kept value when the form did
// not send it, nothing when it is malformed.
template <typename T, typename Parse>
std::optional<T> numberField(const CGI& cgi, const char* name, T kept, Parse parse)
{
    const QStringList values = GetFormFieldValues(cgi, QString::fromLatin1(name));
    if (values.isEmpty())
        return kept;
    return parse(values.first());
}

// The session state of a logged-in user that a reload from the row must
// not lose.
void reloadKeepingSession(CGI& cgi, CUser& user, const QString& login)
{
    CUser fresh;
    if (!fresh.GetUserInfo(login, RowContextOf(cgi)).loaded)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("The saved profile could not be read back"));
    fresh.boardId = user.boardId;
    fresh.tree = user.tree;
    fresh.treePos = fresh.reverse == user.reverse ? user.treePos : 0;
    fresh.showNew = user.showNew;
    fresh.chatRoom = user.chatRoom;
    fresh.chatRoomsVisited = user.chatRoomsVisited;
    fresh.chatRoomDate = user.chatRoomDate;
    fresh.chatRefresh = user.chatRefresh;
    fresh.lastLogin = user.lastLogin;
    fresh.pages = user.pages;
    user = fresh;
}

}   // namespace

void PX_Profiles(CGI& cgi)
{
    const QString path = GetHTMLFile(cgi, QStringLiteral("PROFMENU.HTML"), true);
    if (path.isEmpty())
        return;
    if (!cgi.queryString.isEmpty()) {
        PX_UserEdit(cgi, 0);
        return;
    }
    QString text = ReadFile(cgi, path);
    QString line = QStringLiteral("requested profiles menu");
    cgi.LogActivity(line);
    const TemplateRow row(cgi, TakeLoopRow(text),
                          {QStringLiteral("<PX-forumid>"), QStringLiteral("<PX-forumname>"), QStringLiteral("<PX-forumdescription>")});
    QString rows;
    CBoard* board = oCatalog ? oCatalog->board(cgi.currentUser->boardId) : nullptr;
    if (board) {
        const auto forums = board->SecureForumList(*cgi.currentUser);
        if (forums) {
            for (int i = 0; i < forums->count(); ++i) {
                const CForum& f = *forums->at(i);
                const QString description = HtmlEscape(f.description);
                rows += row.fill({QString::number(f.forumId), HtmlEscape(f.name),
                                  description.isEmpty() ? QStringLiteral("&nbsp;") : description});
            }
        }
    }
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text, {{QStringLiteral("<REPLACE>"), rows}}));
}

void PX_UserEdit(CGI& cgi, quint8 msgCode, const QString& detail)
{
    NamedProcedure named(cgi, QStringLiteral("PX_UserEdit"));
    if (isGuestRequest(cgi)) {
        sendGuestPage(cgi);
        return;
    }
    QString line = QStringLiteral("editing profile");
    cgi.LogActivity(line);
    const CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (!board) {
        Refuse(cgi);
        return;
    }
    const QString path = GetHTMLFile(cgi, QStringLiteral("USEREDIT.HTML"), true);
    if (path.isEmpty())
        return;
    const TemplateParts parts = SplitAtHtml(ReadFile(cgi, path));
    QString page = parts.page;
    cutBlocks(page, *board, *cgi.currentUser);
    QString message = msgCode != 0 ? MessageBlock(parts.head, msgCode) : QString();
    if (!detail.isEmpty())
        message += QLatin1Char(' ') + HtmlEscape(detail);

    const EditTarget target = editTarget(cgi, true);
    if (target.refused)
        return;
    // The message is a block of the template: its text is expanded with the page's.
    ReplaceStr(page, QStringLiteral("<PX-MESSAGE>"), message);
    FillLayoutTags(page, target.user->layout);
    TemplateValues values = editFormValues(*target.user);
    values.insert(values.begin(), {QStringLiteral("<PX-USEREDIT>"), QStringLiteral("?") + QString::number(target.user->userId)});
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, page, values));
}

namespace {

// A new password and its hash, made on a worker thread.
struct MadeHash {
    QString password;
    QString hash;
};

// The save of the profile form. A new password is hashed on a worker
// thread first; then the whole save runs again with the hash (`made`),
// looking at the board, the users and the rights afresh.
void saveEdit(CGI& cgi, const std::optional<MadeHash>& made)
{
    if (!RequireChange(cgi))
        return;
    if (cgi.queryString.trimmed().isEmpty() || isGuestRequest(cgi)) {
        Refuse(cgi);
        return;
    }
    const CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (!board) {
        Refuse(cgi);
        return;
    }
    const EditTarget target = editTarget(cgi, false);
    if (target.refused)
        return;
    CUser& me = *cgi.currentUser;
    CUser& user = *target.user;
    const bool own = target.user == cgi.currentUser;

    ProfileValues v;
    v.login = CleanLogin(field(cgi, "LOGIN"));
    v.firstName = CleanName(field(cgi, "FIRSTNAME"), FirstNameWidth, false);
    v.lastName = CleanName(field(cgi, "LASTNAME"), LastNameWidth, false);
    const QString password1 = field(cgi, "PASSWORD1");
    const QString password2 = field(cgi, "PASSWORD2");
    // An ordinary user of a board that verifies addresses keeps his address;
    // any other address is checked as typed.
    const bool keepsAddress = board->emailVerify && !managesOrAdministers(me);
    const EmailField email = keepsAddress ? EmailField{user.email, QString()} : CheckEmail(field(cgi, "EMAIL"));
    v.email = email.ok() && !keepsAddress ? email.email.toLower() : email.email;
    v.city = CleanPlace(field(cgi, "CITY"), PlaceWidth, false, true);
    v.state = CleanPlace(field(cgi, "STATE"), PlaceWidth, false, false);
    v.country = CleanPlace(field(cgi, "COUNTRY"), PlaceWidth, false, false);
    v.homePage = CleanPlace(field(cgi, "HOMEPAGE"), HomePageWidth, false, false);
    v.bio = CleanProfileHtml(field(cgi, "BIO"));
    v.signature = CleanProfileHtml(field(cgi, "SIGNATURE"));

    // Numbers: a field the form did not show keeps its value; one that is
    // not a value saves nothing.
    const std::optional<bool> paging =
        board->paging ? numberField<bool>(cgi, "PAGE", user.canPage, [](const QString& t) -> std::optional<bool> {
            const std::optional<quint8> n = ByteValue(t);
            return n ? std::optional<bool>(*n != 0) : std::nullopt;
        })
                      : std::optional<bool>(user.canPage);
    const std::optional<bool> reverse = numberField<bool>(cgi, "REVERSE", user.reverse, [](const QString& t) -> std::optional<bool> {
        const std::optional<quint8> n = ByteValue(t);
        return n ? std::optional<bool>(*n != 0) : std::nullopt;
    });
    const std::optional<quint8> layout = numberField<quint8>(cgi, "LAYOUT", user.layout, ByteValue);
    const std::optional<bool> fullView = numberField<bool>(cgi, "FULLVIEW", user.fullView, TruthValue);
    const std::optional<quint8> digest = numberField<quint8>(cgi, "DIGEST", user.digest, ByteValue);
    if (!paging || !reverse || !layout || !fullView || !digest) {
        Refuse(cgi);
        return;
    }
    v.paging = *paging;
    v.reverse = *reverse;
    v.layout = *layout;
    v.fullView = *fullView;
    v.digest = *digest;

    quint8 code = Accepted;
    if (v.login.isEmpty() || v.firstName.isEmpty() || v.lastName.isEmpty() || v.email.isEmpty())
        code = RequiredEmpty;
    if (code == Accepted && LoginTaken(v.login, user.userId))
        code = TakenLogin;
    if (password1 != password2)
        code = PasswordsDiffer;
    if (!email.ok())
        code = NoAddress;
    if (LoginMalformed(v.login) || NameMalformed(v.firstName) || NameMalformed(v.lastName)
        || PasswordMalformed(password1) || PasswordMalformed(password2))
        code = Unstorable;
    if (code != Accepted) {
        PX_UserEdit(cgi, code, code == NoAddress ? email.refusal : QString());
        return;
    }

    std::optional<QString> hash;
    if (!password1.isEmpty()) {
        if (!made || made->password != password1) {
            HandOff(
                cgi, [password1] { return HashPassword(password1); },
                [password1](CGI& c, Async::Outcome<QString> outcome) {
                    if (!outcome.ok())
                        throw outcome.error;
                    saveEdit(c, MadeHash{password1, *outcome.value});
                });
            return;
        }
        hash = made->hash;
        if (hash->isEmpty())
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The password could not be hashed"));
    }
    const QString oldLogin = user.authUser;
    const quint8 oldLayout = user.layout;
    SaveProfile(user.userId, v, hash, oldLogin);
    // A new password or login ends every login made with the old ones.
    if (hash || v.login != oldLogin)
        CUser::RevokeLogins(user.userId);

    if (!own) {
        // The user's logged-in entry would go on with the old values (and
        // the old password): it goes, and his next request loads the row.
        if (oCatalog && oCatalog->users.contains(oldLogin))
            oCatalog->users.remove(oldLogin);
        PX_UserEdit(cgi, Saved);
        return;
    }

    // One's own profile: the request's user (the cached entry) takes the new
    // values; a new login re-keys the entry, and the browser gets login
    // cookies that fit the new login and password.
    reloadKeepingSession(cgi, me, v.login);
    if (oCatalog) {
        std::shared_ptr<CUser> entry = cgi.currentUser;
        if (oCatalog->users.contains(oldLogin) && oCatalog->users.item(oldLogin) == entry)
            oCatalog->users.remove(oldLogin);
        if (!oCatalog->users.contains(v.login))
            oCatalog->users.add(v.login, entry);
    }
    cgi.authUser = v.login;
    if (cgi.authMode == 0) {
        cgi.response.Rewind();
        OutputLine(cgi, QStringLiteral("HTTP/1.0 200 OK"));
        OutputLine(cgi, QStringLiteral("Content-type: text/html"));
        SendLoginCookies(cgi, v.login, LoginProof(v.login, me), false);
        OutputLine(cgi, QString());
        cgi.headerSent = true;
    }
    PX_UserEdit(cgi, me.layout != oldLayout ? SavedNewLayout : Saved);
}

}   // namespace

void PX_UserSaveEdit(CGI& cgi) { saveEdit(cgi, std::nullopt); }
