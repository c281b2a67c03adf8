/*
 * Builds and queues two kinds of bulk mail: notices that a conference has new messages, and daily
 * digests for list subscribers. Each kind has a run object that holds the conferences still to do,
 * and a zero timer takes them one at a time so that the event loop stays free in between. A mark
 * stored in the mail queue lets ResumeInterrupted() pick up a run that was cut off. Notices track
 * their progress by clearing flags, digests by moving their mark forward. A digest is read and
 * built beside the loop where possible, then queued together with its mark.
 */
#include "DailyMail.h"
#include "MailMessage.h"
#include "MailQueue.h"
#include "server/data/MailRows.h"
#include "Worker.h"

#include "common/Async.h"
#include "common/Logs.h"
#include "common/MailText.h"
#include "common/PlainText.h"
#include "common/Text.h"
#include "common/TimeRoutines.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/settings/Settings.h"

#include <QBuffer>
#include <QFile>
#include <QStringDecoder>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocale>
#include <QSet>
#include <QTimer>

#include <optional>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

namespace {

const QString BuiltInNotice = QStringLiteral(
    "One or more new messages have been posted to \"<PX-CONFNAME>\".\r\n\r\nTo return to the board, <PX-BOARDNAME>, go to:"
    "\r\n\r\n<PX-URL>");

QString text(const CRecordset& rs, const char* column)
{
    const QVariant v = rs.Field(QString::fromLatin1(column));
    return v.isNull() ? QString() : v.toString();
}

// Text for a header: no CR, LF or other control character at all.
QString withoutControls(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value)
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f && !(c.unicode() >= 0x80 && c.unicode() <= 0x9f))
            out += c;
    return out;
}

// A display name as a quoted string: no text of it can become an address.
QString quotedDisplay(const QString& display)
{
    QString q = withoutControls(display);
    // Backslashes must be doubled before the quotes are escaped, or the backslashes added for the
    // quotes would be doubled too. The name a"b becomes "a\"b".
    q.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    q.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

// "(Recipients of '<name>' suppressed)": a name that could be read as an
// address list loses the characters that would make it one.
QString suppressedTo(const QString& name)
{
    QString safe = withoutControls(name);
    // For example, the name News, <all> is shown as News all.
    for (const QChar c : {QLatin1Char('<'), QLatin1Char('>'), QLatin1Char(','), QLatin1Char(';'), QLatin1Char('"')})
        safe.remove(c);
    return QStringLiteral("(Recipients of '") + safe + QStringLiteral("' suppressed)");
}

// Addresses in the order first seen, each once (case ignored): a set of
// the folded addresses beside the list keeps a list of thousands linear.
struct AddressList {
    QStringList list;
    QSet<QString> seen;

    // A stored address the address rule refuses goes to `refused`, not to
    // the list (it could be a list of its own); an empty one is nobody's.
    void add(const QString& address, QList<MailText::RefusedAddress>& refused)
    {
        const QString stored = address.trimmed();
        if (stored.isEmpty())
            return;
        const MailAddress checked = CheckMailAddress(stored);
        if (!checked.ok()) {
            refused << MailText::RefusedAddress{stored, checked.refusal};
            return;
        }
        const QString& a = checked.address;
        // The folded form serves the comparison alone; the list keeps the spelling that was seen
        // first.
        if (!seen.contains(a.toCaseFolded())) {
            seen.insert(a.toCaseFolded());
            list << a;
        }
    }
};

QString shortDate(const QDate& d) { return QLocale::c().toString(d, QStringLiteral("M/d/yyyy")); }

QString listManager() { return QStringLiteral("\"Listmanager\" <listmanager@") + ServerMailDomain() + QLatin1Char('>'); }

}   // namespace

CDailyMail::CDailyMail(CWorker& worker, QObject* parent) : QObject(parent), m_worker(worker) {}

QString CDailyMail::BodyText(const QString& html)
{
    QString out = VCleanUp(PlainTextFromHtml(html));
    // The digest adds its own blank lines after each body, so the ones at the end are cut to keep
    // the spacing even.
    while (out.endsWith(QLatin1String("\r\n")))
        out.chop(2);
    return out;
}

QString CDailyMail::SafeFileName(const QString& name)
{
    QString out;
    for (const QChar c : name.toLower()) {
        const char16_t u = c.unicode();
        // Each UTF-16 unit outside a-z, 0-9, hyphen and underscore becomes one underscore: "News &
        // Talk" gives "news___talk". An empty name gives "list", so the archive and its entry
        // always have a name.
        out += (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_' ? c : QLatin1Char('_');
    }
    return out.isEmpty() ? QStringLiteral("list") : out;
}

QByteArray CDailyMail::ZipOneFile(const QString& entryName, const QByteArray& content)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    {
        // The inner block ends the life of both zip objects before the bytes are taken. The
        // archive is complete only after zip.close(), which writes its directory of entries.
        QuaZip zip(&buffer);
        if (!zip.open(QuaZip::mdCreate))
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The zip archive could not be made (%1)").arg(zip.getZipError()));
        zip.setComment(QStringLiteral("Daily digest"));
        QuaZipFile file(&zip);
        QuaZipNewInfo info(entryName);
        info.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        // The last argument is the deflate level. A short write counts as a failure just like a
        // failed open.
        if (!file.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED, 3)
            || file.write(content) != content.size())
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The zip archive could not be written"));
        file.close();
        if (file.getZipError() != 0)
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The zip archive could not be written"));
        zip.close();
        if (zip.getZipError() != 0)
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The zip archive could not be closed"));
    }
    return buffer.data();
}

// ---- notices ----

void CDailyMail::SendNotifications()
{
    // Requests during a run are not queued one by one: however many arrive, endNotices() starts a
    // single further run.
    if (m_noticeRun.active) {
        m_noticeRun.again = true;
        return;
    }
    try {
        CDatabase& db = TheDatabase();
        RecordsetPtr rs = OpenPendingNotices(db);
        if (!rs)
            throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The pending notices could not be read"));
        NoticeRun run;
        AddressList emails;   // of the last conference
        QList<MailText::RefusedAddress> refused;
        // Moves the collected addresses into the conference they belong to and starts an empty
        // list with an empty `seen` set. Somebody who follows two conferences is therefore mailed
        // for both.
        const auto takeEmails = [&] {
            if (!run.conferences.empty())
                run.conferences.back().emails = std::exchange(emails, AddressList()).list;
        };
        for (; !rs->eof(); rs->MoveNext()) {
            const qint32 forumId = rs->Field(QStringLiteral("ForumID")).toInt();
            // A change of forum id starts a new conference, so the rows must arrive grouped by
            // forum. A forum that came back after another one would get a second entry and a
            // second notice.
            if (run.conferences.empty() || run.conferences.back().forumId != forumId) {
                takeEmails();
                NoticeConference c;
                c.forumId = forumId;
                c.boardId = quint8(rs->Field(QStringLiteral("BoardID")).toInt());
                c.forumName = text(*rs, "ForumName");
                c.boardName = text(*rs, "BoardName");
                c.alias = text(*rs, "Alias");
                c.notifyFrom = text(*rs, "NotifyFrom");
                c.notifySubject = text(*rs, "NotifySubject");
                run.conferences.push_back(c);
            }
            emails.add(text(*rs, "Email"), refused);
        }
        // The loop hands over addresses only when the next conference begins, so the last one
        // needs this extra call.
        takeEmails();
        for (const MailText::RefusedAddress& r : refused)
            CWorker::LogRefusedRecipient(quint8(MailChannel::Notices), r.address, r.reason);
        if (run.conferences.empty())
            return;   // nothing pending: nothing logged, sent or cleared
        // Conferences whose addresses were all refused get no mail. Their flags are still in
        // run.flags and are cleared by endNotices().
        std::erase_if(run.conferences, [](const NoticeConference& c) { return c.emails.isEmpty(); });
        RecordsetPtr flagged = OpenNoticeFlags(db);
        if (!flagged)
            throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The notice flags could not be read"));
        // A snapshot of the flags at the start. The second value of each pair is the forum id,
        // which clearFlags() compares.
        for (; !flagged->eof(); flagged->MoveNext())
            run.flags.emplace(flagged->Field(0).toInt(), flagged->Field(1).toInt());
        // The mark holds no position: the flags that are still set show what is left to do.
        run.markId = MailQueue::Add(db, MailQueue::RunMark, QJsonObject{{QStringLiteral("run"), QStringLiteral("notices")}});
        if (run.markId <= 0)
            throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The notice run could not be marked"));
        LogEvent(QStringLiteral("Started checking Email Notifications"));
        run.active = true;
        // The run is built in a local object and moved in last, so a failure above leaves the
        // member without a half-filled run.
        m_noticeRun = std::move(run);
        QTimer::singleShot(0, this, [this] { nextNotice(); });
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("SendNotifications"), e);
    }
}

// Clears the recorded flags of one conference, or all that remain when `allOthers` is true;
// forumId is then ignored. Call it inside a transaction, since it stops at the first failure with
// earlier flags already cleared. Each cleared pair leaves the snapshot, so endNotices() does not
// touch a flag that was set again after its conference had its turn.
bool CDailyMail::clearFlags(qint32 forumId, bool allOthers)
{
    CDatabase& db = TheDatabase();
    for (auto it = m_noticeRun.flags.begin(); it != m_noticeRun.flags.end();) {
        if (allOthers || it->second == forumId) {
            if (ClearNoticeFlag(db, it->first, it->second) != 0)
                return false;
            it = m_noticeRun.flags.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

// Queues the notice of one conference and schedules itself for the next. Once none is left it
// hands over to endNotices(), which is also the path taken when no conference had a usable
// address.
void CDailyMail::nextNotice()
{
    if (!m_noticeRun.active)
        return;
    if (m_noticeRun.next >= m_noticeRun.conferences.size()) {
        endNotices();
        return;
    }
    const NoticeConference& c = m_noticeRun.conferences[m_noticeRun.next++];
    try {
        const QString tmpl = CWorker::FindTemplate(QStringLiteral("notify.txt"), c.boardId);
        // Without a template file for the board the built-in text is used; both go through the
        // same replacements.
        QString body = tmpl.isEmpty() ? BuiltInNotice : CWorker::GetFile(tmpl);
        const QString confName = VCleanUp(c.forumName);
        const QString boardName = VCleanUp(c.boardName);
        ReplaceStr(body, QStringLiteral("<px-confname>"), confName);
        ReplaceStr(body, QStringLiteral("<px-boardname>"), boardName);
        ReplaceStr(body, QStringLiteral("<px-url>"), GetUrl(StartupServerPort, 0) + c.alias);
        // Takes its text by value, so the conference's stored texts keep their placeholders.
        // Controls are removed after the names are filled in, because the names could bring some
        // in.
        const auto named = [&](QString t) {
            ReplaceStr(t, QStringLiteral("<confname>"), confName);
            ReplaceStr(t, QStringLiteral("<boardname>"), boardName);
            return withoutControls(t);
        };

        ReadyMailJob job;
        job.from = quotedDisplay(named(c.notifyFrom)) + QStringLiteral(" <") + AdminAddress.trimmed() + QLatin1Char('>');
        job.sTo = suppressedTo(c.forumName);
        // All recipients go into Bcc and the To line carries only the suppressed-recipients text,
        // so they do not see each other's addresses.
        job.bcc = c.emails.join(QLatin1Char(','));
        job.subject = named(c.notifySubject);
        job.text = body;
        job.otherHeaders = QStringLiteral("X-Mailer: ") + ProductTitle();

        // The notice and the clearing of its conference's flags stand or
        // fall together: a later run neither repeats nor loses it.
        TransactionGuard transaction(TheDatabase());
        if (!m_worker.AddReadyMail(MailQueue::Notice, job) || !clearFlags(c.forumId, false) || !transaction.commit())
            throw RuntimeError(ErrNo::DbTransaction,
                               QStringLiteral("The notice for conference %1 could not be queued").arg(c.forumId));
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("SendNotifications"), e);
        // One failure ends the whole run. The conferences not reached keep their flags, so the
        // next SendNotifications() can find them again.
        m_noticeRun.active = false;
        dropMark(m_noticeRun.markId);
        return;
    }
    QTimer::singleShot(0, this, [this] { nextNotice(); });
}

void CDailyMail::endNotices()
{
    try {
        // The flags of conferences without news, as they stood at the start.
        TransactionGuard transaction(TheDatabase());
        if (!clearFlags(0, true) || !transaction.commit())
            throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The notice flags could not be cleared"));
        // The run ends here: every notice is queued and its flags are
        // cleared, however long the mail server takes to accept them.
        LogEvent(QStringLiteral("Sent ") + QString::number(m_noticeRun.conferences.size())
                 + QStringLiteral(" email notifications."));
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("SendNotifications"), e);
    }
    dropMark(m_noticeRun.markId);
    const bool again = m_noticeRun.again;
    // The run is reset before the new one is started; while it was still active,
    // SendNotifications() would only set `again` and return.
    m_noticeRun = NoticeRun();
    if (again)
        SendNotifications();
}

// ---- digests ----

void CDailyMail::SendDigests()
{
    if (m_digestRun.active) {
        m_digestRun.again = true;
        return;
    }
    // The window ends at the configured time if there is one, otherwise now. The position 0, 0
    // means from the first conference.
    startDigests(digestWindowEnd.isValid() ? digestWindowEnd : QDateTime::currentDateTime(), 0, {0, 0});
}

namespace {

const QString MarkRun = QStringLiteral("run");
const QString MarkEnd = QStringLiteral("end");
const QString MarkBoard = QStringLiteral("board");
const QString MarkForum = QStringLiteral("forum");

// The record a digest run is resumed from: the end of its window and the last conference that was
// queued. The end keeps its milliseconds so that a resumed run reads the same 24 hours.
QJsonObject digestMark(const QDateTime& end, int boardId, qint32 forumId)
{
    return QJsonObject{{MarkRun, QStringLiteral("digests")},
                       {MarkEnd, end.toString(Qt::ISODateWithMs)},
                       {MarkBoard, boardId},
                       {MarkForum, forumId}};
}

}   // namespace

// Starts a new run when markId is 0, or continues an interrupted one under its existing mark. On a
// failure an existing mark is left in place, so a later ResumeInterrupted() can try again.
void CDailyMail::startDigests(const QDateTime& end, qint64 markId, std::pair<int, qint32> after)
{
    try {
        // Only the list conferences here: each one's messages are read in
        // its own turn, so that no single event reads the whole day.
        RecordsetPtr rs = OpenDigestConferences(TheDatabase());
        if (!rs)
            throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The list conferences could not be read"));
        DigestRun run;
        run.day = end.date();
        run.end = end;
        for (; !rs->eof(); rs->MoveNext()) {
            DigestConference c;
            c.boardId = quint8(rs->Field(0).toInt());
            c.forumId = rs->Field(1).toInt();
            // Pairs compare by board first, then by forum. After 2, 15 the conferences 2, 9 and 2,
            // 15 are skipped, while 2, 16 and 3, 1 are kept. This relies on the query returning
            // them in that same order, since the mark stands for everything up to its position.
            if (std::pair<int, qint32>(c.boardId, c.forumId) > after)
                run.conferences.push_back(c);
        }
        if (run.conferences.empty()) {
            dropMark(markId);
            return;   // no lists: nothing sent, nothing logged
        }
        if (markId <= 0)
            markId = MailQueue::Add(TheDatabase(), MailQueue::RunMark, digestMark(end, 0, 0));
        if (markId <= 0)
            throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The digest run could not be marked"));
        run.markId = markId;
        run.active = true;
        m_digestRun = std::move(run);
        QTimer::singleShot(0, this, [this] { nextDigest(); });
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("SendDigests"), e);
    }
}

// Sets the caller's id to 0 as well, so a second call does nothing. An id of 0 is the normal case
// of a run without a mark.
void CDailyMail::dropMark(qint64& markId)
{
    if (markId > 0 && oDatabase)
        MailQueue::Remove(*oDatabase, markId);
    markId = 0;
}

void CDailyMail::ResumeInterrupted()
{
    // While a run is going, its own mark would look like one left behind.
    if (!oDatabase || running())
        return;
    std::vector<MailQueue::Row> marks;
    if (!MailQueue::LoadKind(*oDatabase, MailQueue::RunMark, &marks))
        return;
    bool notices = false;
    std::optional<MailQueue::Row> digests;
    for (MailQueue::Row& mark : marks) {
        const QString run = mark.data.value(MarkRun).toString();
        if (run == QLatin1String("notices"))
            notices = true;
        // The first digest mark is kept because startDigests() goes on using its id. All others
        // are removed, those of notices included, as SendNotifications() makes a new one.
        if (run == QLatin1String("digests") && !digests) {
            digests = std::move(mark);
            continue;
        }
        dropMark(mark.id);
    }
    // The flags of the conferences not yet done are still set.
    if (notices)
        SendNotifications();
    if (digests) {
        const QDateTime end = QDateTime::fromString(digests->data.value(MarkEnd).toString(), Qt::ISODateWithMs);
        // Without a valid end the window cannot be rebuilt, so the mark is given up and would not
        // be tried again.
        if (!end.isValid()) {
            dropMark(digests->id);
            return;
        }
        startDigests(end, digests->id,
                     {digests->data.value(MarkBoard).toInt(), qint32(digests->data.value(MarkForum).toInt())});
    }
}

// Works on the recordset alone and touches no member, because it is used both on the event loop
// and in the background read.
std::vector<CDailyMail::DigestRow> CDailyMail::DigestRows(CRecordset& rs)
{
    std::vector<DigestRow> rows;
    for (; !rs.eof(); rs.MoveNext()) {
        DigestRow r;
        r.msgId = rs.Field(QStringLiteral("MsgID")).toInt();
        r.postDate = rs.Field(QStringLiteral("PostDate")).toDateTime();
        r.anonymous = rs.Field(QStringLiteral("Anonymous")).toInt() != 0;
        r.viaEmail = rs.Field(QStringLiteral("ViaEmail")).toInt() != 0;
        r.subject = text(rs, "Subject");
        r.login = text(rs, "Name");
        r.first = text(rs, "FirstName");
        r.last = text(rs, "LastName");
        r.email = text(rs, "Email");
        rows.push_back(r);
    }
    return rows;
}

void CDailyMail::SplitSubscribers(CRecordset& rs, QStringList& plain, QStringList& zipped,
                                  QList<MailText::RefusedAddress>& refused)
{
    AddressList plainList, zippedList;
    // A 1 in the second column means plain text; any other value, null included, means zipped.
    // Duplicates are removed within each list, so an address found in both stays in both.
    for (; !rs.eof(); rs.MoveNext())
        (rs.Field(1).toInt() == 1 ? plainList : zippedList).add(text(rs, "Email"), refused);
    plain = std::move(plainList.list);
    zipped = std::move(zippedList.list);
}

void CDailyMail::loadDigestRows(DigestConference& conf) const
{
    const QDateTime& end = m_digestRun.end;
    // The window is 86400 elapsed seconds, not a calendar day: a run ending at 06:00 starts at
    // 06:00 the day before, or an hour off across a clock change.
    RecordsetPtr rs = OpenDigestMessages(TheDatabase(), conf.forumId, end.addSecs(-24 * 3600), end);
    if (!rs)
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The messages of the day could not be read"));
    conf.rows = DigestRows(*rs);
}

void CDailyMail::scheduleNextDigest()
{
    QTimer::singleShot(0, this, [this] { nextDigest(); });
}

// Handles one conference. Every way out of it must lead to exactly one scheduleNextDigest(), here
// or in the work it started: without it the run would stay active and stand still, and with two of
// them conferences would overlap.
void CDailyMail::nextDigest()
{
    if (!m_digestRun.active)
        return;
    if (m_digestRun.next >= m_digestRun.conferences.size()) {
        const bool again = m_digestRun.again;
        dropMark(m_digestRun.markId);
        // Reset first, since SendDigests() only notes a request while a run is active. The
        // repeated run gets a window end of its own.
        m_digestRun = DigestRun();
        if (again)
            SendDigests();
        return;
    }
    DigestConference& conf = m_digestRun.conferences[m_digestRun.next++];
    try {
        // True means that the background work now owns the next step. False means that nothing was
        // started and the conference is read here instead.
        if (digestBeside(conf))
            return;
        loadDigestRows(conf);
        if (conf.rows.empty()) {
            scheduleNextDigest();   // nothing new here
            return;
        }
        digestConference(conf);
        conf.rows = {};   // handed to the worker: not kept for the rest of the run
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("SendDigests"), e);
        scheduleNextDigest();
    }
}

// Copies everything the background build needs into one value, so that the build does not reach
// into the catalogue or the run while the event loop may be changing them.
CDailyMail::DigestInput CDailyMail::digestInput(const CBoard& board, const CForum& forum, const DigestConference& conf) const
{
    DigestInput in;
    in.title = forum.name + QStringLiteral(" Digest for ") + shortDate(m_digestRun.day);
    in.listName = forum.listName;
    in.forumId = conf.forumId;
    in.boardId = conf.boardId;
    in.showRealNames = board.showRealNames;
    in.folder = MessagePath + QString::number(conf.forumId) + QLatin1Char('/');
    in.serverName = ServerMailDomain();
    in.from = listManager();
    in.productTitle = ProductTitle();
    return in;
}

// Prepares the two reads without running them; ReadAndBuildDigest() runs them on the read
// connections. A conference that is not in the catalogue also gives false, and digestConference()
// then raises the error if it has messages.
bool CDailyMail::digestBeside(const DigestConference& conf)
{
    const CBoard* board = oCatalog ? oCatalog->board(conf.boardId) : nullptr;
    const CForum* forum = board ? board->forum(conf.forumId) : nullptr;
    std::shared_ptr<ReadConnections> readers = TheDatabase().readConnections();
    // The order matters: reserve() comes last, so no reservation is made for a conference that
    // cannot be handled here.
    if (!forum || !readers || !readers->reserve())
        return false;
    DigestInput in = digestInput(*board, *forum, conf);
    in.readers = std::move(readers);
    const QDateTime& end = m_digestRun.end;
    in.rowsRead = DigestMessagesRead(conf.forumId, end.addSecs(-24 * 3600), end);
    in.subscribersRead = DigestSubscribersRead(conf.forumId);
    buildAndQueue(std::move(in));
    return true;
}

// The path without read connections: subscribers are read on the event loop, and only the building
// goes to the background. loadDigestRows() must have filled conf.rows before.
void CDailyMail::digestConference(const DigestConference& conf)
{
    const CBoard* board = oCatalog ? oCatalog->board(conf.boardId) : nullptr;
    const CForum* forum = board ? board->forum(conf.forumId) : nullptr;
    if (!forum)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Conference %1 of board %2 is not loaded").arg(conf.forumId).arg(conf.boardId));

    RecordsetPtr subscribers = OpenDigestSubscribers(TheDatabase(), conf.forumId);
    if (!subscribers)
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The digest subscribers could not be read"));
    DigestInput in = digestInput(*board, *forum, conf);
    QList<MailText::RefusedAddress> refused;
    SplitSubscribers(*subscribers, in.plain, in.zipped, refused);
    logRefused(refused);
    // Refused addresses are logged even when they leave nobody to send to.
    if (in.plain.isEmpty() && in.zipped.isEmpty()) {
        scheduleNextDigest();
        return;
    }
    in.rows = conf.rows;
    buildAndQueue(std::move(in));
}

void CDailyMail::logRefused(const QList<MailText::RefusedAddress>& refused)
{
    for (const MailText::RefusedAddress& r : refused)
        CWorker::LogRefusedRecipient(quint8(MailChannel::Digests), r.address, r.reason);
}

// Takes over the duty to schedule the next conference. After an error, with nothing to send or
// after a direct commit, the call at the end does it; when queueDigests() returns true, its
// callback does.
void CDailyMail::buildAndQueue(DigestInput in)
{
    // The texts are built and zipped off the event loop (the body files are
    // read there too); the next conference follows once they are queued.
    Async::run(
        this, [in] { return ReadAndBuildDigest(in); },
        [this, in](Async::Outcome<DigestOutput> outcome) {
            try {
                if (!outcome.ok())
                    throw outcome.error;
                const DigestOutput& out = *outcome.value;
                logRefused(out.refused);
                // The background read only records which statement failed and why; the report to
                // the database object is made here.
                if (out.failedRead) {
                    TheDatabase().ReportFailure(out.failedRead->first.procName, out.failedRead->second, out.failedRead->first.sql);
                    throw RuntimeError(ErrNo::DbTransaction, out.failedWhat);
                }
                if (!out.nothing && queueDigests(in, out))
                    return;   // the next conference follows once they are committed
            } catch (const RuntimeError& e) {
                LogError(QStringLiteral("SendDigests"), e);
            }
            scheduleNextDigest();
        });
}

// With read connections it first fetches the messages and subscribers; without them the input
// already holds both. Failed reads are returned in the output rather than thrown, so that the
// statement travels with its error.
CDailyMail::DigestOutput CDailyMail::ReadAndBuildDigest(DigestInput in)
{
    if (in.readers) {
        DigestOutput out;
        SqlFailure failure;
        RecordsetPtr rs = in.readers->query(in.rowsRead.sql, in.rowsRead.params, &failure);
        if (!rs) {
            out.failedRead.emplace(in.rowsRead, failure);
            out.failedWhat = QStringLiteral("The messages of the day could not be read");
            return out;
        }
        in.rows = DigestRows(*rs);
        // Messages are read before subscribers, so a day without news costs one query.
        if (in.rows.empty()) {
            out.nothing = true;   // nothing new here
            return out;
        }
        rs = in.readers->query(in.subscribersRead.sql, in.subscribersRead.params, &failure);
        if (!rs) {
            out.failedRead.emplace(in.subscribersRead, failure);
            out.failedWhat = QStringLiteral("The digest subscribers could not be read");
            return out;
        }
        SplitSubscribers(*rs, in.plain, in.zipped, out.refused);
        if (in.plain.isEmpty() && in.zipped.isEmpty()) {
            out.nothing = true;
            return out;
        }
        DigestOutput built = BuildDigest(in);
        // BuildDigest() returns a fresh output, so the addresses refused while splitting have to
        // be carried over or they would not be logged.
        built.refused = std::move(out.refused);
        return built;
    }
    return BuildDigest(in);
}

// Puts together the index, the message texts and up to two mails from the input and the body
// files. A mail without recipients is not made and its data stays empty, which is how
// queueDigests() knows to skip it.
CDailyMail::DigestOutput CDailyMail::BuildDigest(const DigestInput& in)
{
    const QString crlf = QStringLiteral("\r\n");
    // Anonymous messages show neither name nor address. With real names on, a missing last name
    // leaves no trailing space inside the quotes.
    const auto author = [&](const DigestRow& r) {
        if (r.anonymous)
            return QStringLiteral("Anonymous");
        QString name;
        if (in.showRealNames)
            name = QLatin1Char('"') + r.first + (r.last.isEmpty() ? QString() : QLatin1Char(' ') + r.last) + QLatin1Char('"');
        else
            name = QLatin1Char('"') + r.login.toLower() + QLatin1Char('"');
        return name + QStringLiteral(" <") + r.email.toLower() + QLatin1Char('>');
    };
    DigestOutput out;
    QString& index = out.index;
    index = in.title + crlf + QStringLiteral("Topics covered in this issue include:") + crlf;
    // The id is set right-aligned in five places: 42 gets three spaces in front, while 123456
    // shows only its last five digits, 23456.
    for (const DigestRow& r : in.rows)
        index += (QStringLiteral("    ") + QString::number(r.msgId)).right(5) + QStringLiteral(": ") + r.subject + crlf
            + QString(13, QLatin1Char(' ')) + QStringLiteral("by ") + author(r) + crlf;
    index += crlf;

    const QString rule(74, QLatin1Char('-'));
    QString& messages = out.messages;
    for (const DigestRow& r : in.rows) {
        const QString id = QString::number(r.msgId);
        QFile file(in.folder + id + QStringLiteral(".HTM"));
        // The two spellings are different files on a case-sensitive file system.
        if (!file.exists())
            file.setFileName(in.folder + id + QStringLiteral(".htm"));
        if (!file.open(QIODevice::ReadOnly))
            continue;   // a message without its text is only in the index
        const QByteArray bytes = file.readAll();
        // Stateless makes a sequence cut off at the end of the file count as an error too. The
        // text is decoded by the assignment to the string, so hasError() must be asked after it.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString html = utf8.decode(bytes);
        // Text that is not valid UTF-8 is read again as Latin-1, which has a character for every
        // byte: a lone byte E9 becomes é.
        if (utf8.hasError())
            html = QString::fromLatin1(bytes);
        messages += rule + crlf;
        // The padding shrinks with the id so that the line is as wide as the rule. For 42 that is
        // 2 + 31 spaces + 8 for the label + 5 for 00042 + 26 spaces + 2, which makes 74.
        messages += id + QString(qMax(0, 33 - int(id.size())), QLatin1Char(' ')) + QStringLiteral("Message:")
            + (QStringLiteral("00000") + id).right(5) + QString(qMax(0, 28 - int(id.size())), QLatin1Char(' ')) + id
            + crlf;
        messages += rule + crlf;
        messages += QStringLiteral("Date: ") + shortDate(r.postDate.date()) + QLatin1Char(' ')
            + QLocale::c().toString(r.postDate.time(), QStringLiteral("h:mm AP")) + QLatin1Char(' ')
            + TimeRoutines::GmtOffsetTextAt(r.postDate) + crlf;
        messages += QStringLiteral("From: ") + author(r)
            + (r.viaEmail ? QStringLiteral(" via email") : QStringLiteral(" via the web")) + crlf;
        messages += QStringLiteral("Subject: ") + r.subject + crlf + crlf;
        messages += BodyText(html) + crlf + crlf;
        // The part before the @ is the list name, a dot and the message id, such as news.42.
        messages += QStringLiteral("To reply: mailto:") + in.listName + QLatin1Char('.') + id + QLatin1Char('@') + in.serverName
            + crlf;
        messages += crlf;
    }
    // The archive holds index and messages together, while the zipped mail itself shows only the
    // index as its text.
    if (!in.zipped.isEmpty())
        out.zip = ZipOneFile(SafeFileName(in.listName) + QStringLiteral(".txt"), (index + messages).toUtf8());

    // The two mails in the form the mail queue stores, made here too: for
    // a list of thousands they are large.
    const QString which = in.listName + QStringLiteral(" (") + QString::number(in.forumId) + QLatin1Char(')');
    ReadyMailJob job;
    job.from = in.from;
    job.sTo = suppressedTo(in.listName);
    job.subject = in.title;
    if (!in.plain.isEmpty()) {
        // A copy, so the text and headers set for the plain mail do not carry over into the zipped
        // one.
        ReadyMailJob p = job;
        p.bcc = in.plain.join(QLatin1Char(','));
        p.text = out.index + out.messages;
        p.otherHeaders = QStringLiteral("X-Mailer: ") + in.productTitle;
        p.eventLine = QStringLiteral("Sent digests for ") + which;
        out.plainData = CWorker::ReadyMailData(p);
        out.plainJob = std::move(p);
    }
    if (!in.zipped.isEmpty()) {
        job.bcc = in.zipped.join(QLatin1Char(','));
        job.text = out.index;
        job.attachmentName = SafeFileName(in.listName) + QStringLiteral(".zip");
        job.attachment = out.zip;
        job.eventLine = QStringLiteral("Sent ZIPped digests for ") + which;
        out.zippedData = CWorker::ReadyMailData(job);
        out.zippedJob = std::move(job);
    }
    return out;
}

// Returns true when the background store took the work; its callback then schedules the next
// conference. Returns false after committing here, and the caller schedules. It throws if the
// direct way fails.
bool CDailyMail::queueDigests(const DigestInput& in, const DigestOutput& out)
{
    // Both mails and the run's mark past this conference, or none of them:
    // where the store can, committed beside the loop.
    std::vector<CWorker::ReadyMailItem> mails;
    // The items are copies, so `out` is still whole for the direct way below if the background
    // store declines.
    if (!out.plainData.isEmpty())
        mails.push_back({MailQueue::Digest, out.plainData, out.plainJob});
    if (!out.zippedData.isEmpty())
        mails.push_back({MailQueue::Digest, out.zippedData, out.zippedJob});
    std::vector<StoreStatement> mark;
    if (m_digestRun.markId > 0)
        mark.push_back(UpdateQueuedMailStatement(m_digestRun.markId,
                                                 MailQueue::DataText(digestMark(m_digestRun.end, in.boardId, in.forumId))));
    const qint32 forumId = in.forumId;
    if (m_worker.QueueReadyMailsInBackground(std::move(mails), std::move(mark), this, [this, forumId](bool committed) {
            // A failed commit is logged and the run goes on with the next conference.
            if (!committed)
                LogError(QStringLiteral("SendDigests"),
                         RuntimeError(ErrNo::DbTransaction, QStringLiteral("The digests of conference %1 could not be queued").arg(forumId)));
            scheduleNextDigest();
        }))
        return true;

    // The direct way: both mails and the moved mark are written in one transaction. If the mark
    // were committed apart from the mails, a resumed run could send a digest twice or leave one
    // out.
    TransactionGuard transaction(TheDatabase());
    qint64 plainId = 0, zippedId = 0;
    if (!out.plainData.isEmpty() && !m_worker.AddReadyMailData(MailQueue::Digest, out.plainData, &plainId))
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The digest of conference %1 could not be queued").arg(in.forumId));
    if (!out.zippedData.isEmpty() && !m_worker.AddReadyMailData(MailQueue::Digest, out.zippedData, &zippedId))
        throw RuntimeError(ErrNo::DbTransaction,
                           QStringLiteral("The zipped digest of conference %1 could not be queued").arg(in.forumId));
    if ((m_digestRun.markId > 0
         && !MailQueue::Update(TheDatabase(), m_digestRun.markId, digestMark(m_digestRun.end, in.boardId, in.forumId)))
        || !transaction.commit())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The digests of conference %1 could not be queued").arg(in.forumId));
    // Committed: the queue need not read back and parse what it was given.
    if (plainId > 0)
        m_worker.KnownReadyMail(plainId, out.plainJob);
    if (zippedId > 0)
        m_worker.KnownReadyMail(zippedId, out.zippedJob);
    return false;
}
