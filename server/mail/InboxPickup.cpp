#include "InboxPickup.h"
#include "InboundCheck.h"
#include "MailQueue.h"
#include "Worker.h"

#include "common/Async.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/HtmlSanitiser.h"
#include "common/Logs.h"
#include "common/MailText.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/fs/Fs.h"
#include "common/fs/SaveSet.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/LogSync.h"
#include "server/data/Message.h"
#include "server/data/MessageRows.h"
#include "server/data/MessageSearch.h"
#include "server/data/MessageStore.h"
#include "server/data/PostRights.h"
#include "server/data/User.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"

#include <QDir>
#include <QPointer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <chrono>

namespace {

const QString ReceiverKey = Registry::SubKey(QStringLiteral("SMTPServer"));

constexpr qint64 DefaultMaxMessageSize = 10485760;
// The original quoted in a notice.
constexpr qsizetype NoticeQuoteLimit = 64 * 1024;

qint64 maxMessageSize()
{
    bool ok = false;
    const qint64 n = ValueGet(ReceiverKey, QStringLiteral("MaxMessageSize")).toString().trimmed().toLongLong(&ok);
    return ok && n > 0 ? n : DefaultMaxMessageSize;
}

QString takenName(const QString& spoolName, qint32 msgId)
{
    return spoolName.left(spoolName.size() - 4) + QLatin1Char('.') + QString::number(msgId) + QStringLiteral(".taken");
}

// The stored HTML of a mailed text: the text shown as written (escaped),
// scripts neutralised, addresses linked as the conference allows, each line
// end after a "<br>", no comment that could hide the page, and then the
// filter every posted body passes.
QString storedBody(const QString& text, bool activeLinks, bool activeImages)
{
    QString body = NeutraliseScriptFully(HtmlEscape(text));
    AutoLinkUrls(body, activeLinks, activeImages);
    QString out;
    out.reserve(body.size() + body.size() / 16);
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body.at(i);
        if (c == QLatin1Char('\r') || (c == QLatin1Char('\n') && (i == 0 || body.at(i - 1) != QLatin1Char('\r'))))
            out += QStringLiteral("<br>");
        out += c;
    }
    ReplaceStr(out, QStringLiteral("<!--"), QStringLiteral("(!--"));
    return SanitisePostedHtml(out, activeImages);
}

// Whether a user may see a message: approved, or waiting and the user is
// its author or may approve it.
bool maySee(const CUser& user, quint8 boardId, const CMessage& msg)
{
    if (msg.verified)
        return true;
    if (user.userId != 0 && msg.userId == user.userId)
        return true;
    return user.isSysAdmin || user.isManager(boardId) || user.IsModeratorOf(msg.forumId);
}

struct ListTarget {
    CBoard* board = nullptr;
    CForum* forum = nullptr;
};

// The conference whose list name is `listName` on a board with logins.
ListTarget findList(const QString& listName)
{
    ListTarget t;
    if (!oCatalog)
        return t;
    for (const auto& b : oCatalog->boards) {
        if (!b.value || b.value->authMode == 2)
            continue;
        for (const auto& f : b.value->forums) {
            if (f.value && f.value->listName == listName) {
                t.board = b.value.get();
                t.forum = f.value.get();
                return t;
            }
        }
    }
    return t;
}

// The header check against this server's lists.
InboundDecision checkHeaders(const InboundMail& mail)
{
    return CheckInboundHeaders(mail, ServerMailDomain(),
                               [](const QString& list) { return oCatalog && oCatalog->ListExists(list); });
}

// The conference of the list the mail is addressed to; a reason to reject
// the mail when there is none.
QString checkList(const InboundDecision& d, ListTarget* target)
{
    const bool listKnown = oCatalog && oCatalog->ListExists(d.listName);
    if (!listKnown)
        return d.parentId ? QStringLiteral("Invalid mailing list specified: ") + d.listName
                          : QStringLiteral("Invalid addressee (To:) format: ") + d.toAddress;
    *target = findList(d.listName);
    if (!target->forum)
        return QStringLiteral("Invalid mailing list specified: ") + d.listName;
    return QString();
}

// The author: a verified user with the sender's address who is a member of
// the list's board (the lowest id when several are), with the rights of a
// web post in the conference. A reason to reject the mail when there is
// none.
QString checkAuthor(CDatabase& db, const InboundDecision& d, CBoard& board, const CForum& forum, CUser& user)
{
    const QString& sender = d.sender;
    const QList<qint32> ids = VerifiedUsersByEmail(db, sender);
    if (ids.isEmpty())
        return QStringLiteral("User does not exist: ") + sender;
    bool member = false;
    for (qint32 id : ids) {
        if (!user.GetUserInfo(QString(), LoginContext{}, id))
            continue;
        if (user.IsMemberOfBoard(board.boardId)) {
            member = true;
            break;
        }
    }
    if (!member)
        return QStringLiteral("User ") + sender + QStringLiteral(" is not a member of board ") + QString::number(board.boardId);
    user.boardId = board.boardId;
    switch (MayPostTo(board, forum, user)) {
    case PostRight::Granted:
        break;
    case PostRight::Hidden:
        return QStringLiteral("User ") + sender + QStringLiteral(" may not post to mailing list: ") + d.listName;
    case PostRight::ReadOnly:
        return QStringLiteral("Cannot post to read-only list.");
    }
    return QString();
}

// A reply answers a message of the conference that the author may see.
QString checkParent(qint32 parentId, CForum& forum, const CUser& user, quint8 boardId)
{
    if (parentId == 0)
        return QString();
    std::shared_ptr<CMessage> parent = forum.MsgExists(parentId) ? forum.message(parentId) : nullptr;
    if (!parent || parent->forumId != forum.forumId || !maySee(user, boardId, *parent))
        return QStringLiteral("Invalid message specified: ") + QString::number(parentId);
    return QString();
}

// The message row as the mail gives it. The From header can be forged: only
// a sender our own verifier proved is taken as approved; the others wait
// for a moderator.
NewMessage mailedMessage(const InboundMail& mail, qint32 parentId, const CForum& forum, const CUser& user,
                         const QString& storedBody)
{
    NewMessage m;
    m.forumId = forum.forumId;
    m.userId = user.userId;
    m.parentMsgId = parentId;
    m.subject = mail.subject.trimmed().isEmpty() ? QStringLiteral("No Topic") : CleanInput(mail.subject).left(255);
    m.body = storedBody;
    m.viaEmail = true;
    const QString relays = ValueExists(ReceiverKey, QStringLiteral("TrustedRelays"))
        ? ValueGet(ReceiverKey, QStringLiteral("TrustedRelays")).toString()
        : QStringLiteral("127.0.0.0/8,::1");
    const bool proven = InboundSenderProven(mail, ParseRelayList(relays),
                                            ValueGet(ReceiverKey, QStringLiteral("AuthServId")).toString());
    m.verified = forum.autoVerify && proven;
    return m;
}

// The list copy of an approved message, queued in the save's transaction:
// it names the author as the board shows authors.
void queueListCopy(CDatabase& db, const CBoard& board, const CForum& forum, const CUser& user, qint32 msgId,
                   const NewMessage& m, const QString& text)
{
    QString shownName = user.firstName;
    if (!board.showRealNames) {
        RecordsetPtr row = db.Query(QStringLiteral("GetUserById"), user.userId);
        if (!row || row->eof())
            throw RuntimeError(ErrNo::DbNoCurrentRecord, QStringLiteral("The author's row is missing"));
        shownName = row->Field(QStringLiteral("Name")).toString();
    }
    CMessage record;
    record.Create(forum.forumId, msgId, board.showRealNames ? user.lastName : QString(), shownName,
                  QDateTime::currentDateTime(), m.subject, m.parentMsgId, user.userId, user.email, false, 0, false, 0, true);
    record.Verify(board.boardId, text);
}

}   // namespace

QList<QPair<QHostAddress, int>> ParseRelayList(const QString& text)
{
    QList<QPair<QHostAddress, int>> out;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString entry = part.trimmed();
        QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(entry);
        if (subnet.first.isNull()) {
            const QHostAddress one(entry);
            if (one.isNull())
                continue;
            subnet = {one, one.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32};
        }
        out << subnet;
    }
    return out;
}

bool InboundSenderProven(const InboundMail& mail, const QList<QPair<QHostAddress, int>>& relays, const QString& authServId)
{
    if (authServId.trimmed().isEmpty())
        return false;
    // pxSMTP's own line: "From <helo> ([<peer>]) by ...".
    const QString& received = mail.spoolReceived;
    const qsizetype open = received.indexOf(QStringLiteral("(["));
    const qsizetype close = open < 0 ? -1 : received.indexOf(QStringLiteral("])"), open);
    if (close < 0)
        return false;
    QHostAddress peer(received.mid(open + 2, close - open - 2));
    if (peer.isNull())
        return false;
    bool ok = false;
    const QHostAddress v4(peer.toIPv4Address(&ok));
    if (ok)
        peer = v4;
    bool trusted = false;
    for (const auto& r : relays)
        trusted = trusted || peer.isInSubnet(r.first, r.second);
    if (!trusted)
        return false;

    // The verdict is about one From header's domain: with two, a reader
    // may show the one the verdict was not about.
    if (mail.allHeaders(QStringLiteral("From")).size() != 1)
        return false;
    const qsizetype at = mail.fromAddress.lastIndexOf(QLatin1Char('@'));
    const QString fromDomain = at < 0 ? QString() : mail.fromAddress.mid(at + 1).toLower();
    if (fromDomain.isEmpty())
        return false;
    // A pass counts only when it names the From domain: a verifier's pass
    // for some other domain proves nothing about this sender.
    const auto names = [&fromDomain](const QStringList& words, QLatin1String property) {
        for (const QString& w : words)
            if (w.toLower() == property + fromDomain)
                return true;
        return false;
    };
    for (const QByteArray& value : mail.allHeaders(QStringLiteral("Authentication-Results"))) {
        const QString v = QString::fromLatin1(value).simplified();
        const QStringList parts = v.split(QLatin1Char(';'));
        // The authserv-id, possibly followed by a version number.
        const QString id = parts.value(0).trimmed().section(QLatin1Char(' '), 0, 0);
        if (id.compare(authServId.trimmed(), Qt::CaseInsensitive) != 0)
            continue;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QStringList words = parts.at(i).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (words.isEmpty())
                continue;
            const QString method = words.first().toLower();
            if (method == QLatin1String("dmarc=pass") && names(words, QLatin1String("header.from=")))
                return true;
            if (method == QLatin1String("dkim=pass") && names(words, QLatin1String("header.d=")))
                return true;
        }
        return false;   // only the first result of our own verifier counts
    }
    return false;
}

InboxPickup::InboxPickup(QObject* parent) : QObject(parent) {}

QString InboxPickup::folder() { return QDir::cleanPath(Paths::installRoot() + QStringLiteral("/in")); }

void InboxPickup::CheckInBox()
{
    if (m_busy)
        return;
    try {
        if (!m_recovered) {
            recover();
            m_recovered = true;
        }
        const QString dir = folder();
        QString name = m_attempts.pick(m_listed, nowMs());
        if (name.isEmpty()) {
            m_listed = Inbox::SpoolFiles(dir);
            name = m_attempts.pick(m_listed, nowMs());
        }
        if (name.isEmpty())
            return;
        // Taken now: after a failure it waits for its pause in a later
        // listing.
        m_listed.removeOne(name);
        const QString path = dir + QLatin1Char('/') + name;
        const qint64 limit = maxMessageSize();
        m_busy = true;
        // Reading and taking apart a large message would hold the loop.
        Async::run(
            this,
            [path, limit] {
                Loaded l;
                QFile f(path);
                if (!f.open(QIODevice::ReadOnly))
                    throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("The spool file cannot be read: ") + f.errorString());
                l.tooLarge = f.size() > limit + 64 * 1024;
                l.raw = f.readAll();
                if (!l.tooLarge)
                    l.mail = ParseInboundMail(l.raw);
                return l;
            },
            [this, name](Async::Outcome<Loaded> outcome) {
                m_busy = false;
                if (!outcome.ok()) {
                    if (QFileInfo::exists(folder() + QLatin1Char('/') + name))
                        failed(name, outcome.error);
                    return;
                }
                handle(name, *outcome.value);
            });
    } catch (const RuntimeError& e) {
        m_busy = false;
        LogError(QStringLiteral("CheckInBox"), e);
    }
}

void InboxPickup::handle(const QString& name, const Loaded& loaded)
{
    take(name, loaded);
    // A burst of spooled mail goes one file an event, not one a tick: once
    // this file is done with, the next is looked for at once, and requests
    // that arrived meanwhile are served in between. A file that failed
    // waits for its pause and the tick.
    if (!m_busy && !QFileInfo::exists(folder() + QLatin1Char('/') + name))
        QTimer::singleShot(0, this, [this] { CheckInBox(); });
}

void InboxPickup::take(const QString& name, const Loaded& loaded)
{
    try {
        if (loaded.tooLarge) {
            bounce(name, QStringLiteral("Message exceeds the size limit"), QString(), loaded);
            return;
        }
        const InboundMail& mail = loaded.mail;
        const InboundDecision d = checkHeaders(mail);
        if (d.kind == InboundDecision::Drop) {
            if (oLogs)
                oLogs->WriteTo(QStringLiteral("smtp.log"), Inbox::DroppedLine(QDateTime::currentDateTime(), name, d.reason));
            QFile::remove(folder() + QLatin1Char('/') + name);
            m_attempts.forget(name);
            return;
        }
        const QString sender = d.mayNotify ? d.sender : QString();
        if (d.kind == InboundDecision::Reject) {
            bounce(name, d.reason, sender, loaded);
            return;
        }
        store(name, loaded);
    } catch (const RuntimeError& e) {
        failed(name, e);
    } catch (const std::exception& e) {
        failed(name, RuntimeError(ErrNo::Unexpected, QString::fromLocal8Bit(e.what())));
    }
}

void InboxPickup::store(const QString& name, const Loaded& loaded)
{
    const InboundMail& mail = loaded.mail;
    const InboundDecision d = checkHeaders(mail);
    const QString sender = d.sender;
    auto reject = [&](const QString& reason) { bounce(name, reason, sender, loaded); };

    ListTarget target;
    if (const QString reason = checkList(d, &target); !reason.isEmpty()) {
        reject(reason);
        return;
    }
    CBoard& board = *target.board;
    CForum& forum = *target.forum;
    if (!oDatabase)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("No database"));
    CDatabase& db = *oDatabase;
    CUser user;
    if (const QString reason = checkAuthor(db, d, board, forum, user); !reason.isEmpty()) {
        reject(reason);
        return;
    }
    if (treeFirst(name, loaded, board, forum))
        return;
    forum.ConfirmLoad();
    if (const QString reason = checkParent(d.parentId, forum, user, board.boardId); !reason.isEmpty()) {
        reject(reason);
        return;
    }
    if (bodyFirst(name, loaded, forum, db) || indexFirst(name, loaded, db))
        return;

    const NewMessage m = mailedMessage(mail, d.parentId, forum, user, loaded.body->stored);
    QString takenPath;
    quint64 logMark = 0;
    const qint32 msgId = storeRows(name, loaded, db, m, board, forum, user, &takenPath, &logMark);
    removeTaken(takenPath, logMark, db.logSync());
    m_attempts.forget(name);
    // The count in the row went up with the message: the cached entries
    // of the poster show it too.
    if (oCatalog)
        oCatalog->CountCachedPost(user.userId);
    forum.AddMsg(msgId, true);
    LogEvent(d.parentId ? QStringLiteral("Via email: Reply to msg ") + QString::number(d.parentId)
                     + QStringLiteral(" in mailing list: ") + d.listName
                        : QStringLiteral("Via email: New topic in mailing list: ") + d.listName);
}

// A conference's first load reads every message it has: it runs beside the
// loop, and the mail is taken again from the top once the tree is in place
// (nothing was written or sent for it yet). The next file waits meanwhile.
bool InboxPickup::treeFirst(const QString& name, const Loaded& loaded, CBoard& board, const CForum& forum)
{
    if (forum.msgsLoaded || m_treeWaited)
        return false;
    const std::shared_ptr<CForum>* tree = board.forums.find(QString::number(forum.forumId));
    if (!tree)
        return false;
    m_busy = true;
    const QPointer<InboxPickup> self(this);
    if (CForum::LoadInBackground({*tree}, [self, name, loaded] {
            if (!self)
                return;
            self->m_busy = false;
            self->m_treeWaited = true;
            self->handle(name, loaded);
            self->m_treeWaited = false;
        }))
        return true;
    m_busy = false;
    return false;
}

// The stored body (escaping, links, the posted-HTML filter), its file and
// the search index's text take seconds for a mail of several megabytes:
// they are made on the work pool, as a web post's are, and the mail is
// taken again from the top with them, every check asked anew of the
// catalogue as it then is. Only the rows are written on the loop.
bool InboxPickup::bodyFirst(const QString& name, const Loaded& loaded, const CForum& forum, CDatabase& db)
{
    const bool links = forum.activeLinks, images = forum.activeImages;
    const Loaded::Body* made = loaded.body.get();
    if (made && made->forumId == forum.forumId && made->links == links && made->images == images)
        return false;
    // A store that cannot reserve an id writes the file on the loop, after the row.
    auto reserved = std::make_shared<ReservedMessageId>(ReserveMessageId(db));
    m_busy = true;
    Async::run(
        this,
        [text = loaded.mail.text, forumId = forum.forumId, links, images, reserved] {
            auto b = std::make_shared<Loaded::Body>();
            b->forumId = forumId;
            b->links = links;
            b->images = images;
            b->stored = storedBody(text, links, images);
            if (reserved->id > 0)
                b->file = CMessage::WriteBodyAhead(forumId, reserved->id, b->stored, reserved);
            return b;
        },
        [this, name, loaded](Async::Outcome<std::shared_ptr<Loaded::Body>> outcome) {
            m_busy = false;
            if (!outcome.ok()) {
                failed(name, outcome.error);
                return;
            }
            Loaded withBody = loaded;
            withBody.body = std::move(*outcome.value);
            handle(name, withBody);
        },
        Async::Lane::Files);
    return true;
}

// The search index's text of a large body takes the better part of a
// second to write: the store's second connection writes it first, and the
// mail is taken again from the top once it is there. A small one goes with
// the rows.
bool InboxPickup::indexFirst(const QString& name, const Loaded& loaded, CDatabase& db)
{
    const Loaded::Body* made = loaded.body.get();
    if (!(made->file && !made->file->indexed && made->file->indexText.size() > BodyIndexAheadChars))
        return false;
    m_busy = true;
    if (IndexBodyTextInBackground(db, made->file->msgId, made->file->indexText, this, [this, name, loaded](bool committed) {
            m_busy = false;
            if (!committed) {
                failed(name, RuntimeError(ErrNo::DbEngine, QStringLiteral("The message could not be added to the search index")));
                return;
            }
            loaded.body->file->indexed = true;
            loaded.body->file->indexText.clear();
            handle(name, loaded);
        }))
        return true;
    m_busy = false;
    return false;
}

// The rows, the body file and an approved message's list copy in one
// transaction, and the spool file moved aside as "<id>.<msgId>.taken" in
// the same save: back in place when anything fails, gone for good once the
// rows are committed. Returns the message's id.
qint32 InboxPickup::storeRows(const QString& name, const Loaded& loaded, CDatabase& db, const NewMessage& m,
                              const CBoard& board, const CForum& forum, const CUser& user, QString* takenPath,
                              quint64* logMark)
{
    const QString dir = folder();
    const QString spoolPath = dir + QLatin1Char('/') + name;
    LogSync* logSync = db.logSync();
    const WrittenBodyFile* written = loaded.body->file ? &*loaded.body->file : nullptr;
    Fs::SaveSet ownFiles;
    Fs::SaveSet& files = written ? *written->files : ownFiles;
    // The commit leaves the log's flush to a worker, as a page's save
    // does: here it waited for the disk behind whatever the second
    // connection was copying (up to 45 ms a mail in a burst beside a
    // large one). The spool file stays until the flush is done.
    TransactionGuard transaction(db, logSync ? TransactionGuard::Wait::Later : TransactionGuard::Wait::Disk);
    if (!transaction.active())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The message could not be stored: no transaction could be started"));
    const qint32 msgId = StoreNewMessage(db, files, m, written);
    *takenPath = dir + QLatin1Char('/') + takenName(name, msgId);
    files.move(spoolPath, *takenPath, true);
    if (m.verified)
        queueListCopy(db, board, forum, user, msgId, m, loaded.mail.text);
    if (!transaction.commit())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The message could not be stored"));
    *logMark = transaction.logMark();
    files.commit();
    return msgId;
}

// Once the rows are on disk the spool file has done its part; it is
// removed on a worker, as freeing a large file's blocks waits for the disk
// too. A flush that fails leaves it aside, and the next start removes it
// when the rows are there, or stores the mail again when they are not.
void InboxPickup::removeTaken(const QString& takenPath, quint64 logMark, LogSync* logSync)
{
    if (logMark && logSync) {
        ++m_flushesAwaited;
        logSync->whenDurable(logMark, this, [this, takenPath](bool durable) {
            if (!durable) {
                --m_flushesAwaited;
                return;
            }
            Async::run(
                this, [takenPath] { QFile::remove(takenPath); }, [this](const Async::Outcome<void>&) { --m_flushesAwaited; },
                Async::Lane::Files);
        });
    } else
        QFile::remove(takenPath);
}

// At most one notice an hour to a sender's address: whether one may go now
// (and then it counts as sent).
bool InboxPickup::noticeDue(const QString& address)
{
    const QString key = address.toLower();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime last = m_lastNotice.value(key);
    if (last.isValid() && last.secsTo(now) < 3600)
        return false;
    // Marks older than the hour mean nothing any more: dropped, so that
    // mail from ever new addresses cannot grow the table without end.
    if (m_lastNotice.size() >= 1024)
        m_lastNotice.removeIf([&now](const auto& entry) { return entry.value().secsTo(now) >= 3600; });
    m_lastNotice.insert(key, now);
    return true;
}

void InboxPickup::bounce(const QString& name, const QString& reason, const QString& sender, const Loaded& loaded)
{
    if (oLogs)
        oLogs->WriteTo(QStringLiteral("smtp.log"), Inbox::BouncedLine(QDateTime::currentDateTime(), name, reason));
    const QString dir = folder();
    if (KeepBounced)
        Inbox::KeepAsBad(dir, name, reason, loaded.raw);
    else if (!QFile::remove(dir + QLatin1Char('/') + name) && QFileInfo::exists(dir + QLatin1Char('/') + name))
        throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("The rejected spool file cannot be removed"));
    m_attempts.forget(name);

    // Rejections found before the sender was read, and automatic mail, are
    // never answered; a notice to the sender goes to the envelope's reverse
    // path, never to the null sender.
    if (sender.isEmpty() || BounceMode == 0 || !pxWorker)
        return;
    const QString returnPath = loaded.mail.returnPath.trimmed();
    // Only the outside sender is spared a flood; the administrator asked
    // for every notice.
    QString to, bcc;
    bool toSender = false;
    switch (BounceMode) {
    case 1:
        to = AdminAddress;
        break;
    case 2:
        to = returnPath;
        toSender = true;
        break;
    default:
        to = returnPath;
        bcc = AdminAddress;
        toSender = !to.isEmpty();
        if (!toSender)
            std::swap(to, bcc);
        break;
    }
    to = LogFormat::OneLine(to).trimmed();
    // The sender is spared the notice when his address is not one mailbox
    // (a list of addresses would make one refused mail a notice to many)
    // or he had one within the hour; the administrator's copy still goes,
    // to him alone.
    if (toSender && !(IsSmtpMailbox(to.toUtf8()) && noticeDue(to))) {
        if (bcc.isEmpty())
            return;
        to = bcc;
        bcc.clear();
    }
    if (!CWorker::IsMailAddress(to))
        return;

    ReadyMailJob job;
    job.from = AdminAddress;
    job.sTo = to;
    job.bcc = bcc;
    job.subject = QStringLiteral("Delivery failure");
    QByteArray quoted = loaded.raw.left(NoticeQuoteLimit);
    job.text = QStringLiteral("Your message has encountered delivery problems to ") + MailServer + QStringLiteral(".\r\n\r\n")
        + reason + QStringLiteral("\r\n\r\n\r\n") + DecodeCharset(quoted, "utf-8");
    job.otherHeaders = QStringLiteral("X-Mailer: ") + ProductTitle() + QStringLiteral("\r\nAuto-Submitted: auto-replied");
    job.nullSender = true;
    pxWorker->AddReadyMail(MailQueue::Notice, job);
}

// Parsing never fails and a refusal is answered by bounce(): what fails
// here is the storing (a full disk, an I/O error, a busy or lost database,
// a folder that cannot be written), all of which the administrator can
// mend. The spool file stays where pxSMTP's "250" left it and is tried
// again after a growing pause, however long that takes.
void InboxPickup::failed(const QString& name, const RuntimeError& error)
{
    const int count = m_attempts.failed(name, nowMs());
    const qint64 pause = m_attempts.pauseAfter(count);
    RuntimeError logged = error;
    logged.description = QStringLiteral("The spooled mail ") + name + QStringLiteral(" is kept and tried again in ")
        + QString::number((pause + 999) / 1000) + QStringLiteral(" s (failure ") + QString::number(count)
        + QStringLiteral("): ") + (error.description.isEmpty() ? QStringLiteral("no cause was given") : error.description);
    LogError(QStringLiteral("CheckInBox"), logged);
}

qint64 InboxPickup::nowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void InboxPickup::recover()
{
    static const QRegularExpression taken(QStringLiteral("^([0-9]+)\\.([0-9]+)\\.taken$"));
    const QString dir = folder();
    const QStringList names = QDir(dir).entryList({QStringLiteral("*.taken")}, QDir::Files | QDir::Hidden);
    for (const QString& n : names) {
        const QRegularExpressionMatch match = taken.match(n);
        if (!match.hasMatch() || !oDatabase)
            continue;
        const qint32 msgId = match.captured(2).toInt();
        const QString path = dir + QLatin1Char('/') + n;
        if (IsMailedMessage(*oDatabase, msgId)) {
            QFile::remove(path);
            continue;
        }
        const QString back = dir + QLatin1Char('/') + match.captured(1) + QStringLiteral(".txt");
        if (QFileInfo::exists(back) || !QFile::rename(path, back))
            LogError(QStringLiteral("CheckInBox"),
                     RuntimeError(ErrNo::PathFileAccess, QStringLiteral("An interrupted spool file cannot be put back: ") + n));
    }
}
