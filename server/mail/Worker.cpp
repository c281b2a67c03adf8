#include "Worker.h"
#include "MailMessage.h"
#include "MailQueue.h"
#include "server/data/MailRows.h"
#include "server/data/Message.h"

#include "common/Async.h"
#include "common/MailText.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <QHash>

#include <mutex>

CWorker* pxWorker = nullptr;

namespace {

const QString EmailKey = Registry::SubKey(QStringLiteral("Email"));

// The names in `folder` that `filters` admit. A list copy looks for its
// board's templates on every mail, and a folder of templates holds hundreds
// of names: a listing is kept while the folder's modification time stays
// as it was, once that time lies far enough behind the listing for a
// change in the same tick of the file system's clock to be impossible.
QStringList folderEntries(const QString& folder, QDir::Filters filters)
{
    struct Kept {
        qint64 modifiedMs = 0;
        QStringList names;
    };
    static QHash<QPair<QString, int>, Kept> kept;
    static std::mutex lock;
    constexpr qint64 SettledMs = 100;
    const QDateTime modifiedAt = QFileInfo(folder).lastModified();
    if (!modifiedAt.isValid())
        return {};
    const qint64 modified = modifiedAt.toMSecsSinceEpoch();
    const QPair<QString, int> key(folder, int(filters));
    {
        const std::lock_guard guard(lock);
        const auto it = kept.constFind(key);
        if (it != kept.constEnd() && it->modifiedMs == modified)
            return it->names;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QStringList names = QDir(folder).entryList(filters);
    if (now - modified > SettledMs) {
        const std::lock_guard guard(lock);
        if (kept.size() > 64)
            kept.clear();
        kept.insert(key, Kept{modified, names});
    }
    return names;
}

// The file `name` in `folder`, letter case ignored; "" when there is none.
QString fileInFolder(const QString& folder, const QString& name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name == QLatin1String("..")
        || name == QLatin1String("."))
        return QString();
    const QString exact = folder + QLatin1Char('/') + name;
    if (QFileInfo(exact).isFile())
        return exact;
    const QStringList entries = folderEntries(folder, QDir::Files | QDir::Hidden);
    for (const QString& entry : entries)
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return folder + QLatin1Char('/') + entry;
    return QString();
}

// The subfolder `name` of `folder`, letter case ignored; "" when none.
QString folderInFolder(const QString& folder, const QString& name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name == QLatin1String("..")
        || name == QLatin1String(".") || name.contains(QChar(0)))
        return QString();
    const QString exact = folder + QLatin1Char('/') + name;
    if (QFileInfo(exact).isDir())
        return exact;
    const QStringList entries = folderEntries(folder, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries)
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return folder + QLatin1Char('/') + entry;
    return QString();
}

QString text(const CRecordset& rs, const QString& column)
{
    if (!rs.HasField(column))
        return QString();
    const QVariant v = rs.Field(column);
    return v.isNull() ? QString() : v.toString();
}

QString dateText(const QVariant& v)
{
    if (v.isNull())
        return QString();
    QDateTime when = v.toDateTime();
    if (!when.isValid())
        return v.toString();
    return QLocale::c().toString(when, QStringLiteral("M/d/yyyy h:mm:ss AP"));
}

const char* const trailNames[] = {"Client", "Server", "Comment"};

// "First Last <address>" becomes "\"First Last\" <address>": an author text
// with a blank and no double quote gets its part before the last blank quoted.
void quoteAuthor(QString& from)
{
    if (from.contains(QLatin1Char(' ')) && !from.contains(QLatin1Char('"'))) {
        const int blank = from.lastIndexOf(QLatin1Char(' '));
        from = QLatin1Char('"') + from.left(blank) + QStringLiteral("\" ") + from.mid(blank + 1);
    }
}

}   // namespace

// What the list copies of a run share, read on the loop (settings and the
// catalog live there): who sends, this server's names, the client's
// connection settings, and each board's address and templates.
struct CWorker::ListBasis {
    struct Board {
        QString url;
        QString text[2];        // the template, of a writable list and of a read-only one
        bool hasTemplate[2] = {false, false};
        bool read[2] = {false, false};
    };
    bool authorSends = false;
    QString mailDomain;
    QString serverName;
    SmtpClient::Message connection;   // the client's server, greeting name and fallback sender
    std::map<quint8, Board> boards;
};

// A run of list copies: taken off the queue together, built in one turn of
// the work pool, sent in one hand-over to the client.
struct CWorker::ListRun {
    std::vector<ListMailJob> jobs;
    std::vector<SmtpClient::Prepared> prepared;   // in the order of `jobs`; an error below 0: not sent, why
    bool ready = false;    // built
    bool wanted = false;   // its turn came before it was built
};

CWorker::CWorker(QObject* parent) : QObject(parent)
{
    for (int i = 0; i < 5; ++i)
        m_smtp[i] = std::make_unique<SmtpClient>(i + 1, this);
    // The first four clients report their events to "smtp.log"; the fifth
    // (password reminders) reports nothing.
    for (int i = 0; i < 4; ++i) {
        SmtpClient* c = m_smtp[i].get();
        const quint8 n = quint8(i + 1);
        connect(c, &SmtpClient::StartTransfer, this, [n] { LogSmtp(n, QStringLiteral("Start Transfer")); });
        connect(c, &SmtpClient::EndTransfer, this, [n] { LogSmtp(n, QStringLiteral("End Transfer")); });
        connect(c, &SmtpClient::Error, this, [this, n](qint16 code, const QString& description) {
            // Mail that waits for a setting is tried on every tick: the
            // cause is written once, not every second.
            if (code == SmtpClient::ErrSetting && m_settingWait[n - 1] == description)
                return;
            LogSmtp(n, QStringLiteral("Error #") + QString::number(code) + QLatin1Char(' ') + description);
        });
        connect(c, &SmtpClient::PITrail, this, [n](qint16 direction, const QString& trail) {
            const QString who = direction >= 0 && direction <= 2 ? QString::fromLatin1(trailNames[direction]) : QString();
            LogSmtp(n, who + QStringLiteral(": ") + trail);
        });
    }
    // A recipient a client leaves out is an error of every client's, the
    // reminders' included.
    for (int i = 0; i < 5; ++i) {
        const quint8 n = quint8(i + 1);
        connect(m_smtp[i].get(), &SmtpClient::RecipientRefused, this,
                [n](const QString& address, const QString& reason) { LogRefusedRecipient(n, address, reason); });
    }
    Timer.setInterval(1000);
    connect(&Timer, &QTimer::timeout, this, [this] { Timer_Timer(); });
    TimerNotify.setInterval(1000);
    connect(&TimerNotify, &QTimer::timeout, this, [this] { TimerNotify_Timer(); });
    Timer.start();
    // What a stop or a crash left unsent goes out first.
    loadQueue();
}

CWorker::~CWorker()
{
    if (pxWorker == this)
        pxWorker = nullptr;
}

// ---- queue operations ----

bool CWorker::queueRow(int kind, const QJsonObject& data, const QString& secret)
{
    if (!oDatabase || MailQueue::Add(*oDatabase, kind, data, secret) <= 0)
        return false;
    queueChanged();
    return true;
}

bool CWorker::AddMail(const QString& sSubject, const QString& sFrom, const QString& sBody, const QString& sReplyTo,
                      qint32 forumId, quint8 boardId, qint32 msgId, const QString& listName, bool readOnly)
{
    return queueRow(MailQueue::List, QJsonObject{{QStringLiteral("subject"), sSubject}, {QStringLiteral("from"), sFrom}, {QStringLiteral("body"), sBody}, {QStringLiteral("replyTo"), sReplyTo}, {QStringLiteral("forumId"), forumId}, {QStringLiteral("boardId"), int(boardId)}, {QStringLiteral("msgId"), msgId}, {QStringLiteral("listName"), listName}, {QStringLiteral("readOnly"), readOnly}});
}

bool CWorker::AddWelcome(qint32 userId, const QString& password)
{
    return queueRow(MailQueue::Welcome, QJsonObject{{QStringLiteral("userId"), userId}}, password);
}

bool CWorker::AddReminder(qint32 userId, const QString& password)
{
    return queueRow(MailQueue::Reminder, QJsonObject{{QStringLiteral("userId"), userId}}, password);
}

bool CWorker::AddScriptMail(const QString& from, const QString& sTo, const QString& cc, const QString& bcc,
                            const QString& subject, const QString& body)
{
    return queueRow(MailQueue::Script, QJsonObject{{QStringLiteral("from"), from}, {QStringLiteral("to"), sTo}, {QStringLiteral("cc"), cc}, {QStringLiteral("bcc"), bcc}, {QStringLiteral("subject"), subject}, {QStringLiteral("body"), body}});
}

bool CWorker::AddReadyMail(int kind, const ReadyMailJob& job)
{
    return AddReadyMailData(kind, ReadyMailData(job));
}

bool CWorker::AddReadyMailData(int kind, const QString& data, qint64* queueId)
{
    const qint64 id = oDatabase ? MailQueue::AddData(*oDatabase, kind, data) : 0;
    if (id <= 0)
        return false;
    if (queueId)
        *queueId = id;
    queueChanged();
    return true;
}

void CWorker::KnownReadyMail(qint64 queueId, ReadyMailJob job)
{
    if (queueId > m_loadedId)
        m_known[queueId] = std::move(job);
}

bool CWorker::QueueReadyMailsInBackground(std::vector<ReadyMailItem> mails, std::vector<StoreStatement> more, QObject* context,
                                          std::function<void(bool)> done)
{
    if (!oDatabase)
        return false;
    std::vector<StoreStatement> statements;
    auto jobs = std::make_shared<std::vector<ReadyMailJob>>();
    for (ReadyMailItem& m : mails) {
        statements.push_back(InsertQueuedMailStatement(m.kind, m.data));
        jobs->push_back(std::move(m.job));
    }
    std::move(more.begin(), more.end(), std::back_inserter(statements));
    return oDatabase->WriteInBackground(std::move(statements), context,
                                        [this, jobs, done = std::move(done)](bool committed, const std::vector<qint64>& ids) {
                                            if (committed) {
                                                // The queue need not read back and parse what it was given.
                                                for (size_t i = 0; i < jobs->size() && i < ids.size(); ++i)
                                                    KnownReadyMail(ids[i], std::move((*jobs)[i]));
                                                queueChanged();
                                            }
                                            if (done)
                                                done(committed);
                                        });
}

QString CWorker::ReadyMailData(const ReadyMailJob& job)
{
    return MailQueue::DataText(QJsonObject{{QStringLiteral("from"), job.from}, {QStringLiteral("to"), job.sTo}, {QStringLiteral("bcc"), job.bcc}, {QStringLiteral("subject"), job.subject}, {QStringLiteral("text"), job.text}, {QStringLiteral("headers"), job.otherHeaders}, {QStringLiteral("attachmentName"), job.attachmentName}, {QStringLiteral("attachment"), QString::fromLatin1(job.attachment.toBase64())}, {QStringLiteral("event"), job.eventLine}, {QStringLiteral("nullSender"), job.nullSender}});
}

void CWorker::queueChanged()
{
    if (!oDatabase || !oDatabase->inTransaction()) {
        loadQueue();
        return;
    }
    // The row belongs to a transaction still open: it joins the view once
    // that transaction ended, and not at all when it was rolled back.
    if (m_loadPending)
        return;
    m_loadPending = true;
    QTimer::singleShot(0, this, [this] {
        if (m_loadPending)
            loadQueue();
    });
}

void CWorker::loadQueue()
{
    if (!oDatabase || m_shutDown)
        return;
    if (oDatabase->inTransaction()) {
        queueChanged();
        return;
    }
    m_loadPending = false;
    // Mail goes out only for rows on disk: a post whose save is still being
    // flushed could be undone by a power cut after its copy was sent.
    if (LogSync* sync = oDatabase->logSync(); sync && sync->pending()) {
        if (!m_loadAwaitsFlush) {
            m_loadAwaitsFlush = true;
            sync->whenDurable(sync->lastMark(), this, [this](bool flushed) {
                m_loadAwaitsFlush = false;
                // A failed flush (logged with its request) is tried again later.
                if (flushed)
                    loadQueue();
                else
                    QTimer::singleShot(1000, this, [this] { loadQueue(); });
            });
        }
        return;
    }
    std::vector<MailQueue::Row> rows;
    std::function<bool(qint64)> known;
    if (!m_known.empty())
        known = [this](qint64 id) { return m_known.count(id) != 0; };
    if (!MailQueue::LoadAfter(*oDatabase, m_loadedId, &rows, known))
        return;
    for (MailQueue::Row& r : rows) {
        m_loadedId = std::max(m_loadedId, r.id);
        const QJsonObject& d = r.data;
        const auto str = [&d](const char* name) { return d.value(QLatin1String(name)).toString(); };
        const auto num = [&d](const char* name) { return d.value(QLatin1String(name)).toInt(); };
        switch (r.kind) {
        case MailQueue::List:
            m_mailQueue.push_back(ListMailJob{str("subject"), str("from"), str("body"), str("replyTo"), num("forumId"),
                                              quint8(num("boardId")), num("msgId"), str("listName"),
                                              d.value(QLatin1String("readOnly")).toBool(), r.id});
            break;
        case MailQueue::Welcome:
        case MailQueue::Reminder:
            (r.kind == MailQueue::Welcome ? m_welcomeQueue : m_reminderQueue)
                .push_back(UserMailJob{num("userId"), r.secret, r.id, r.secretLost});
            break;
        case MailQueue::Script:
            m_scriptQueue.push_back(
                ScriptMailJob{str("from"), str("to"), str("cc"), str("bcc"), str("subject"), str("body"), r.id});
            break;
        case MailQueue::Notice:
        case MailQueue::Digest:
            if (auto known = m_known.find(r.id); known != m_known.end()) {
                ReadyMailJob job = std::move(known->second);
                job.queueId = r.id;
                (r.kind == MailQueue::Notice ? m_noticeQueue : m_digestQueue).push_back(std::move(job));
                break;
            }
            (r.kind == MailQueue::Notice ? m_noticeQueue : m_digestQueue)
                .push_back(ReadyMailJob{str("from"), str("to"), str("bcc"), str("subject"), str("text"), str("headers"),
                                        str("attachmentName"), QByteArray::fromBase64(str("attachment").toLatin1()),
                                        str("event"), r.id, d.value(QLatin1String("nullSender")).toBool()});
            break;
        default:
            break;
        }
    }
    // What is in the view now is not needed any more.
    m_known.erase(m_known.begin(), m_known.upper_bound(m_loadedId));
}

void CWorker::finished(qint64 queueId)
{
    finishedThen(queueId, {});
}

void CWorker::finishedThen(qint64 queueId, std::function<void()> then)
{
    finishedThen(std::vector<qint64>{queueId}, std::move(then));
}

void CWorker::finishedThen(const std::vector<qint64>& queueIds, std::function<void()> then)
{
    // The row goes on the store's second connection, off the loop; `then`
    // (the next mail of the same client) waits for it, so that a crash of
    // the process sends at most the mail in flight once more. The removal
    // does not wait for the disk: a power cut that undid it would send
    // that mail again, never lose one, and the wait (milliseconds a mail)
    // would be most of a list's sending time.
    std::vector<StoreStatement> removals;
    std::vector<qint64> ids;
    for (const qint64 id : queueIds)
        if (id > 0) {
            removals.push_back(DeleteQueuedMailStatement(id));
            ids.push_back(id);
        }
    if (removals.empty() || !oDatabase) {
        if (then && !m_shutDown)
            then();
        return;
    }
    if (oDatabase->WriteInBackground(
            std::move(removals), this,
            [this, then, ids](bool committed, const std::vector<qint64>&) {
                for (const qint64 id : ids)
                    m_removing.erase(id);
                if (!committed)
                    keepUnremoved(ids);
                if (then && !m_shutDown)
                    then();
            },
            false)) {
        m_removing.insert(ids.begin(), ids.end());
        return;
    }
    std::vector<qint64> failed;
    for (const qint64 id : ids)
        if (!MailQueue::Remove(*oDatabase, id))
            failed.push_back(id);
    keepUnremoved(failed);
    if (then && !m_shutDown)
        then();
}

void CWorker::keepUnremoved(const std::vector<qint64>& ids)
{
    if (ids.empty())
        return;
    const std::lock_guard lock(m_unremoved->mutex);
    m_unremoved->ids.insert(m_unremoved->ids.end(), ids.begin(), ids.end());
}

void CWorker::retryRemovals()
{
    if (m_retrying || !oDatabase)
        return;
    if (m_retryWait > 0) {
        --m_retryWait;
        return;
    }
    std::vector<qint64> ids;
    {
        const std::lock_guard lock(m_unremoved->mutex);
        ids.swap(m_unremoved->ids);
    }
    if (ids.empty())
        return;
    // Every failure is reported by the store: a disk that stays full is
    // asked less and less often, up to once a minute.
    const auto ended = [this](const std::vector<qint64>& left) {
        keepUnremoved(left);
        m_retryBackoff = left.empty() ? 0 : std::min(std::max(1, m_retryBackoff * 2), 60);
        m_retryWait = m_retryBackoff;
    };
    std::vector<StoreStatement> removals;
    for (const qint64 id : ids)
        removals.push_back(DeleteQueuedMailStatement(id));
    m_retrying = oDatabase->WriteInBackground(
        std::move(removals), this,
        [this, ids, ended](bool committed, const std::vector<qint64>&) {
            m_retrying = false;
            ended(committed ? std::vector<qint64>{} : ids);
        },
        false);
    if (m_retrying)
        return;
    std::vector<qint64> left;
    for (const qint64 id : ids)
        if (!MailQueue::Remove(*oDatabase, id))
            left.push_back(id);
    ended(left);
}

// At the stop the deletions still owed are made on the main connection;
// those still handed to the writer are made again (a row already gone is
// no error), as their answers would come after the stop.
void CWorker::removeAtStop()
{
    std::vector<qint64> ids(m_removing.begin(), m_removing.end());
    m_removing.clear();
    {
        const std::lock_guard lock(m_unremoved->mutex);
        ids.insert(ids.end(), m_unremoved->ids.begin(), m_unremoved->ids.end());
        m_unremoved->ids.clear();
    }
    QStringList left;
    for (const qint64 id : ids)
        if (!oDatabase || !MailQueue::Remove(*oDatabase, id))
            left << QString::number(id);
    if (!left.isEmpty())
        WriteErrorLog(QStringLiteral("MailQueue: the rows of %1 mail already sent could not be deleted; the next start "
                                     "sends that mail again (rows %2)")
                          .arg(left.size())
                          .arg(left.join(QStringLiteral(", "))));
}

void CWorker::AddDeferred(DeferredWrite write)
{
    if (write)
        m_sqlQueue.push_back(std::move(write));
}

void CWorker::AddSQL(const QString& newSQL, const QVariantList& params)
{
    AddDeferred([newSQL, params](CDatabase& db) { db.Execute(newSQL, params); });
}

void CWorker::writeReadCounts(qsizetype limit)
{
    if (m_readCounts.empty() || !oDatabase)
        return;
    CDatabase& d = *oDatabase;
    // The embedded store writes them on a connection of its own, all at once.
    if (d.AddReadsInBackground(m_readCounts)) {
        m_readCounts.clear();
        return;
    }
    TransactionGuard transaction(d);
    const bool inTransaction = transaction.active();
    int rc = 0;
    auto it = m_readCounts.begin();
    for (qsizetype done = 0; it != m_readCounts.end() && done < limit; ++done) {
        rc = AddTimesRead(d, it->first, it->second);
        if (rc != 0)
            break;
        // Outside a transaction each count is written on its own: it is
        // not written again after a later one failed.
        it = inTransaction ? std::next(it) : m_readCounts.erase(it);
    }
    if (inTransaction) {
        if (rc == 0 && !transaction.commit())
            rc = ErrNo::DbTransaction;
        if (rc == 0)
            m_readCounts.erase(m_readCounts.begin(), it);
    }
    // A busy second leaves more than one batch: the rest follows as soon as
    // the requests waiting meanwhile are served, not a whole tick later.
    if (rc == 0 && !m_readCounts.empty() && !m_readCountsFollow && !m_shutDown) {
        m_readCountsFollow = true;
        QTimer::singleShot(0, this, [this] {
            m_readCountsFollow = false;
            if (!m_shutDown)
                writeReadCounts();
        });
    }
}

// ---- dispatcher ----

void CWorker::Timer_Timer()
{
    if (m_shutDown)
        return;
    try {
        syncView();
        writeReadCounts();
        retryRemovals();
        // At most five deferred statements; a tick that runs five ends there.
        int count = 0;
        while (!m_sqlQueue.empty()) {
            const DeferredWrite write = std::move(m_sqlQueue.front());
            m_sqlQueue.pop_front();
            if (oDatabase)
                write(*oDatabase);
            if (++count == 5)
                return;
        }
        if (m_inboxCheck)
            m_inboxCheck();
        // The list copies start once the list client is free; each run
        // of them sent brings on the next.
        if (!m_mailQueue.empty() && !runActive(MailChannel::Lists)) {
            startRun(*smtp(MailChannel::Lists));
            ++m_runGeneration;
            takeListRun(true);
        }
        // SMTP3 takes the welcome mail, then the script mail, then the
        // notices, one run after the other.
        if (!runActive(MailChannel::Notices)) {
            if (!m_welcomeQueue.empty())
                SendWelcomeMails();
            else if (!m_scriptQueue.empty())
                SendScriptMails();
            else if (!m_noticeQueue.empty())
                SendNoticeMails();
        }
        if (!m_digestQueue.empty() && !runActive(MailChannel::Digests))
            SendDigestMails();
        if (!m_reminderQueue.empty() && !runActive(MailChannel::Reminders))
            SendReminderMails();
        // Immediate notifications, asked for by the value "pxmail".
        if (m_notificationRun && ValueExists(Registry::MainKey, QStringLiteral("pxmail"))) {
            ValueDelete(Registry::MainKey, QStringLiteral("pxmail"));
            m_notificationRun();
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("Timer_Timer"), e);
    } catch (const std::exception& e) {
        LogError(QStringLiteral("Timer_Timer"), RuntimeError(ErrNo::Unexpected, QString::fromLocal8Bit(e.what())));
    }
}

void CWorker::TimerNotify_Timer()
{
    TimerNotify.stop();
    try {
        if (m_notificationRun)
            m_notificationRun();
        if (m_digestRun)
            m_digestRun();
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("TimerNotify_Timer"), e);
    }
}

// ---- shared routines ----

void CWorker::LogSmtp(quint8 control, const QString& line)
{
    if (!SmtpTracing && !line.contains(QStringLiteral("error"), Qt::CaseInsensitive))
        return;
    if (!oLogs)
        return;
    oLogs->WriteTo(QStringLiteral("smtp.log"), QLatin1Char('(') + QString::number(control) + QStringLiteral(") ") + LogFormat::Stamp(QDateTime::currentDateTime()) + QLatin1Char(' ') + LogFormat::OneLine(line));
}

void CWorker::LogRefusedRecipient(quint8 control, const QString& address, const QString& reason)
{
    const QString text = QStringLiteral("Mail to \"") + address + QStringLiteral("\" not sent: ") + reason;
    LogError(QStringLiteral("SendMail"), RuntimeError(SmtpClient::ErrNothingToSend, text));
    // As with its other events, the reminders' client writes nothing to smtp.log.
    if (control != quint8(MailChannel::Reminders))
        LogSmtp(control, QStringLiteral("Error #") + QString::number(SmtpClient::ErrNothingToSend) + QLatin1Char(' ') + text);
}

QString CWorker::GetFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const long number = file.exists() ? ErrNo::PathFileAccess : ErrNo::FileNotFound;
        LogEvent(QStringLiteral("GetFile() ERROR: #") + QString::number(number) + QStringLiteral(" (")
                 + (number == ErrNo::FileNotFound ? QStringLiteral("File not found") : QStringLiteral("Path/File access error"))
                 + QLatin1Char(')'));
        return QStringLiteral("File: ") + path + QStringLiteral(" is missing.");
    }
    return QString::fromUtf8(file.readAll());
}

QString CWorker::FindTemplate(const QString& fileName, quint8 boardId)
{
    const QString base = QDir::cleanPath(Paths::installRoot() + QStringLiteral("/HTML"));
    if (boardId >= 2 && oCatalog) {
        if (const CBoard* board = oCatalog->board(boardId)) {
            const QString folder = folderInFolder(base, board->alias);
            if (!folder.isEmpty()) {
                const QString own = fileInFolder(folder, fileName);
                if (!own.isEmpty())
                    return own;
            }
        }
    }
    return fileInFolder(base, fileName);
}

bool CWorker::IsMailAddress(const QVariant& address)
{
    if (address.isNull() || !address.isValid())
        return false;
    const QString a = address.toString();
    return a.size() > 3 && a.contains(QLatin1Char('@'));
}

void CWorker::startRun(SmtpClient& c)
{
    m_runActive[c.number() - 1] = true;
    c.Connected = true;
    c.MailServer = MailServer;
    c.HeloDomain = ServerMailDomain();
    c.FallbackSender = AdminAddress;
    // Without tracing smtp.log keeps only the lines about errors.
    c.TrailErrorsOnly = !SmtpTracing;
}

bool CWorker::waitsForSetting(SmtpClient& c, int error, const QString& description)
{
    QString& waiting = m_settingWait[c.number() - 1];
    if (error != SmtpClient::ErrSetting) {
        if (error == 0)
            waiting.clear();
        return false;
    }
    if (waiting != description) {
        waiting = description;
        LogError(QStringLiteral("SendMail"),
                 RuntimeError(error, QStringLiteral("Mail of client ") + QString::number(c.number())
                                  + QStringLiteral(" stays queued until a setting is mended: ") + description));
    }
    return true;
}

void CWorker::endRun(SmtpClient& c)
{
    c.SetAction(SmtpClient::ActionDisconnect);
    m_runActive[c.number() - 1] = false;
}

// ---- list mail ----

CWorker::Subscribers CWorker::JoinAddresses(CRecordset& rs)
{
    // Each stored address is one recipient or none: one that the address
    // rule refuses (kept before the rule, or written around the forms)
    // could be a list, and joined with the others it would be split.
    Subscribers out;
    QStringList taken;
    for (; !rs.eof(); rs.MoveNext()) {
        const QString email = text(rs, QStringLiteral("Email")).trimmed();
        if (email.isEmpty())
            continue;
        const MailAddress checked = CheckMailAddress(email);
        if (checked.ok())
            taken << checked.address;
        else
            out.refused << MailText::RefusedAddress{email, checked.refusal};
    }
    rs.Close();
    out.addresses = taken.join(QLatin1Char(','));
    return out;
}

CWorker::Subscribers CWorker::GetEmailAddresses(qint32 forumId)
{
    try {
        if (!oDatabase)
            return {};
        // Who may read the conference is asked now, when the copy goes out:
        // a member removed from a private conference since the post gets
        // nothing.
        RecordsetPtr rs = OpenListSubscribers(*oDatabase, forumId);
        if (!rs)
            return {};
        return JoinAddresses(*rs);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("GetEmailAddresses"), e);
    }
    return {};
}

void CWorker::readListBasis(ListBasis& basis, const ListMailJob& job)
{
    if (basis.boards.empty()) {
        const QVariant fromOpValue = ValueGet(EmailKey, QStringLiteral("FromOp"));
        bool numeric = false;
        const int fromOp = fromOpValue.toString().trimmed().toInt(&numeric);
        basis.authorSends = numeric && fromOp == 1;
        basis.mailDomain = ServerMailDomain();
        basis.serverName = ConfigServerName;
        const SmtpClient& c = *smtp(MailChannel::Lists);
        basis.connection.mailServer = c.MailServer;
        basis.connection.heloDomain = c.HeloDomain;
        basis.connection.fallbackSender = c.FallbackSender;
    }
    ListBasis::Board& board = basis.boards[job.boardId];
    if (board.url.isEmpty())
        board.url = GetUrl(StartupServerPort, job.boardId);
    const int kind = job.readOnly ? 1 : 0;
    if (!board.read[kind]) {
        const QString tmpl = FindTemplate(job.readOnly ? QStringLiteral("mlmsg-r.txt") : QStringLiteral("mlmsg.txt"), job.boardId);
        board.hasTemplate[kind] = !tmpl.isEmpty();
        if (board.hasTemplate[kind])
            board.text[kind] = ReadFile(tmpl);
        board.read[kind] = true;
    }
}

SmtpClient::Message CWorker::ListCopy(const ListMailJob& job, const ListBasis& basis)
{
    const ListBasis::Board& board = basis.boards.at(job.boardId);
    const int kind = job.readOnly ? 1 : 0;
    QString mailText;
    if (board.hasTemplate[kind]) {
        mailText = board.text[kind];
        ReplaceStr(mailText, QStringLiteral("<px-msgbody>"), job.sBody);
        ReplaceStr(mailText, QStringLiteral("<px-svrname>"), basis.serverName);
        ReplaceStr(mailText, QStringLiteral("<px-forumid>"), QString::number(job.forumId));
        ReplaceStr(mailText, QStringLiteral("<px-listname>"), job.listName);
        ReplaceStr(mailText, QStringLiteral("<px-msgid>"), QString::number(job.msgId));
        ReplaceStr(mailText, QStringLiteral("<px-url>"), board.url);
    } else {
        mailText = job.sBody;
    }
    SmtpClient::Message m = basis.connection;
    m.from = basis.authorSends ? job.sFrom
                               : QStringLiteral("\"Listmanager\" <listmanager@") + basis.mailDomain + QLatin1Char('>');
    m.sendTo = QStringLiteral("(Recipients of '") + job.listName + QStringLiteral("' suppressed)");
    m.subject = VCleanUp(job.sSubject);
    m.replyTo = job.sReplyTo;
    m.messageText = basis.authorSends ? mailText : QStringLiteral("From: ") + job.sFrom + QStringLiteral("\r\n\r\n") + mailText;
    m.otherHeaders = QStringLiteral("X-Mailer: ") + ProductTitle() + QStringLiteral("\r\nX-Board: ") + board.url
        + ListHeaders(job.listName, basis.mailDomain, board.url);
    return m;
}

QString CWorker::ListHeaders(const QString& listName, const QString& mailDomain, const QString& boardUrl)
{
    // The list's identifier (RFC 2919) is its name under this server's mail
    // domain; an address literal is no domain, and "localhost" is the
    // namespace the RFC leaves for that.
    static const QRegularExpression dotAtom(QStringLiteral("^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*$"));
    const QString space = dotAtom.match(mailDomain).hasMatch() ? mailDomain : QStringLiteral("localhost");
    QString out;
    if (dotAtom.match(listName).hasMatch())
        out += QStringLiteral("\r\nList-Id: <") + listName + QLatin1Char('.') + space + QLatin1Char('>');
    // Leaving the list (RFC 2369) is the board's page of mailing lists.
    out += QStringLiteral("\r\nList-Unsubscribe: <") + boardUrl + QStringLiteral("/lists>");
    return out;
}

bool CWorker::rowsGoOnTheLine() const
{
    return oDatabase && oDatabase->backgroundWrites();
}

void CWorker::takeListRun(bool wanted)
{
    // Where the client's thread removes each sent copy's row itself, a run
    // holds many copies; elsewhere the row goes here, one copy a run.
    const std::size_t most = rowsGoOnTheLine() ? ListRunSize : 1;
    m_nextRun = std::make_unique<ListRun>();
    m_nextRun->wanted = wanted;
    while (!m_mailQueue.empty() && m_nextRun->jobs.size() < most) {
        m_nextRun->jobs.push_back(std::move(m_mailQueue.front()));
        m_mailQueue.pop_front();
        quoteAuthor(m_nextRun->jobs.back().sFrom);
    }
    buildListRun(m_runGeneration);
}

void CWorker::buildListRun(quint64 generation)
{
    // The settings, templates and board addresses are read here; the
    // subscribers are read and the copies built on a worker, all in one
    // turn there.
    const std::vector<ListMailJob> jobs = m_nextRun->jobs;
    auto basis = std::make_shared<ListBasis>();
    std::vector<QString> reasons(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        try {
            readListBasis(*basis, jobs[i]);
        } catch (const RuntimeError& e) {
            reasons[i] = e.description;
        }
    }
    // Who may read the conference is asked as the run is built, while the
    // run before it goes: a member removed from a private conference since
    // the post gets nothing. A long list takes milliseconds to read: where
    // the store has read connections it is read on a worker.
    std::shared_ptr<ReadConnections> readers = oDatabase ? oDatabase->readConnections() : nullptr;
    const bool onWorker = readers && readers->reserve();
    std::map<qint32, Subscribers> addresses;   // by conference
    if (!onWorker)
        for (std::size_t i = 0; i < jobs.size(); ++i)
            if (reasons[i].isEmpty() && !addresses.count(jobs[i].forumId))
                addresses[jobs[i].forumId] = GetEmailAddresses(jobs[i].forumId);
    struct Built {
        std::vector<SmtpClient::Prepared> prepared;
        std::vector<std::pair<StoreRead, SqlFailure>> failures;
    };
    Async::run(
        this,
        [readers, onWorker, jobs, basis, reasons, addresses]() mutable {
            Built out;
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                SmtpClient::Prepared p;
                const ListMailJob& job = jobs[i];
                if (!reasons[i].isEmpty()) {
                    p.error = -1;
                    p.description = reasons[i];
                    out.prepared.push_back(std::move(p));
                    continue;
                }
                if (onWorker && !addresses.count(job.forumId)) {
                    const StoreRead r = ListSubscribersRead(job.forumId);
                    SqlFailure failure;
                    if (RecordsetPtr rs = readers->query(r.sql, r.params, &failure))
                        addresses[job.forumId] = JoinAddresses(*rs);
                    else {
                        addresses[job.forumId] = Subscribers{};
                        out.failures.emplace_back(r, failure);
                    }
                }
                const Subscribers& to = addresses[job.forumId];
                if (to.addresses.isEmpty()) {
                    p.error = -1;
                    p.description = QStringLiteral("No subscribers to list.");
                } else {
                    SmtpClient::Message message = ListCopy(job, *basis);
                    message.bcc = to.addresses;
                    p = SmtpClient::prepare(message);
                }
                p.refused += to.refused;
                out.prepared.push_back(std::move(p));
            }
            return out;
        },
        [this, generation, n = jobs.size()](Async::Outcome<Built> outcome) {
            if (m_shutDown || generation != m_runGeneration || !m_nextRun)
                return;   // stopped, or the sending it was made for has ended
            ListRun& run = *m_nextRun;
            if (!outcome.ok()) {
                LogError(QStringLiteral("GetEmailAddresses"), outcome.error);
                run.prepared.assign(n, SmtpClient::Prepared{-1, QStringLiteral("No subscribers to list."), {}, {}, {}, {}, {}});
            } else {
                for (const auto& [read, failure] : outcome.value->failures)
                    if (oDatabase)
                        oDatabase->ReportFailure(read.procName, failure, read.sql);
                run.prepared = std::move(outcome.value->prepared);
            }
            run.ready = true;
            if (run.wanted)
                sendListRun();
        });
}

void CWorker::sendListRun()
{
    m_listRun = std::move(m_nextRun);
    std::vector<SmtpClient::Prepared> prepared = std::move(m_listRun->prepared);
    // Each copy's row goes on the client's thread once the mail server
    // accepted the copy, before the next copy goes: a crash of the process
    // sends at most the copy in flight once more. The removal does not wait
    // for the disk: a power cut that undid it would send that copy again,
    // never lose one, and the wait (milliseconds a copy) would be most of a
    // list's sending time.
    SmtpClient::Accepted accepted;
    if (rowsGoOnTheLine()) {
        std::vector<StoreStatement> removals;
        std::vector<qint64> ids;
        for (const ListMailJob& job : m_listRun->jobs) {
            removals.push_back(DeleteQueuedMailStatement(job.queueId));
            ids.push_back(job.queueId);
        }
        // A deletion that fails is owed (see keepUnremoved).
        accepted = [db = oDatabase, removals = std::move(removals), ids = std::move(ids),
                    unremoved = m_unremoved](std::size_t i) {
            if (!db->WriteAndWaitInBackground({removals[i]}, false)) {
                const std::lock_guard lock(unremoved->mutex);
                unremoved->ids.push_back(ids[i]);
            }
        };
    }
    smtp(MailChannel::Lists)->SendRun(std::move(prepared), std::move(accepted),
                                       [this](std::vector<SmtpClient::Result> results) { afterListRun(std::move(results)); });
    // While this run goes, the next one is built.
    if (!m_mailQueue.empty())
        takeListRun(false);
}

void CWorker::afterListRun(std::vector<SmtpClient::Result> results)
{
    if (!m_listRun)
        return;   // ended by a stop: the unsent keep their rows for the next start
    SmtpClient& c = *smtp(MailChannel::Lists);
    const bool removedThere = rowsGoOnTheLine();
    const std::vector<ListMailJob>& jobs = m_listRun->jobs;
    std::vector<qint64> done;   // the rows that go here
    for (std::size_t i = 0; i < results.size() && i < jobs.size(); ++i) {
        const ListMailJob& job = jobs[i];
        const auto& [error, description] = results[i];
        const bool waitsForSetting = this->waitsForSetting(c, error, description);
        if (error == 0)
            LogEvent(QStringLiteral("Sent email to list #") + QString::number(job.forumId) + QStringLiteral(" from ") + job.sFrom);
        else if (!waitsForSetting)
            LogEvent(QStringLiteral("Could not send email from ") + job.sFrom + QStringLiteral(": ") + description);
        if (error == SmtpClient::ErrTemporary || waitsForSetting) {
            // The server could not be reached or asked to try later: this
            // copy and those after it go first again on a later tick, and
            // are built anew then.
            finishedThen(done, {});
            if (m_nextRun)
                for (auto it = m_nextRun->jobs.rbegin(); it != m_nextRun->jobs.rend(); ++it)
                    m_mailQueue.push_front(std::move(*it));
            for (std::size_t j = jobs.size(); j > i; --j)
                m_mailQueue.push_front(jobs[j - 1]);
            m_listRun.reset();
            m_nextRun.reset();
            ++m_runGeneration;
            endRun(c);
            return;
        }
        // Sent (its row gone already where the client's thread removed
        // it) or refused for good (dropped).
        if (error != 0 || !removedThere)
            done.push_back(job.queueId);
    }
    // Copies the client did not come to (it stops only at the failures
    // above) go first again.
    for (std::size_t j = jobs.size(); j > results.size(); --j)
        m_mailQueue.push_front(jobs[j - 1]);
    // The next run waits until the rows of this one are gone; then it
    // follows at once on the same connection, not a tick later.
    finishedThen(done, [this] {
        m_listRun.reset();
        if (!m_nextRun && !m_mailQueue.empty())
            takeListRun(true);
        else if (m_nextRun && m_nextRun->ready)
            sendListRun();
        else if (m_nextRun)
            m_nextRun->wanted = true;
        else
            endRun(*smtp(MailChannel::Lists));
    });
}

// ---- welcome, reminder and script mail ----

CWorker::Built CWorker::BuildWelcome(SmtpClient& c, const UserMailJob& job, bool reminder)
{
    Built b;
    RecordsetPtr rs = OpenUserWithBoard(TheDatabase(), job.userId);
    if (!rs)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("The user's row cannot be read"));
    if (rs->eof())
        return b;
    if (job.passwordLost) {
        // Sealed under a key that is no longer in the settings file.
        LogEvent(QStringLiteral("The password of a queued mail to user #") + QString::number(job.userId)
                 + QStringLiteral(" could not be unsealed; the mail is dropped."));
        return b;
    }
    const quint8 boardId = quint8(rs->Field(QStringLiteral("BoardID")).toInt());
    const QString tmpl = FindTemplate(reminder ? QStringLiteral("EMAILPASS.TXT") : QStringLiteral("WELCOME.TXT"), boardId);
    if (tmpl.isEmpty())
        return b;
    // The one stored address, by the address rule: one it refuses (kept
    // before the rule) is logged, never sent to nor split into several.
    const QString stored = text(*rs, QStringLiteral("Email"));
    const MailAddress checked = CheckMailAddress(stored);
    if (!checked.ok()) {
        LogRefusedRecipient(quint8(reminder ? MailChannel::Reminders : MailChannel::Notices), stored, checked.refusal);
        return b;
    }
    const QString& email = checked.address;

    const QString whole = GetFile(tmpl);
    const int s = VFind(1, whole, QStringLiteral("<subject>"));
    const int e = VFind(1, whole, QStringLiteral("</subject>"));
    QString subject;
    QString body = whole;
    if (e > 0) {
        if (s > 0 && s < e)
            subject = whole.mid(s - 1 + 9, e - s - 9);
        // The body begins on the line after the closing marker (CR LF, LF or CR).
        int start = e - 1 + 10;
        if (whole.mid(start, 2) == QLatin1String("\r\n"))
            start += 2;
        else if (start < whole.size() && (whole.at(start) == QLatin1Char('\n') || whole.at(start) == QLatin1Char('\r')))
            start += 1;
        body = whole.mid(start);
    }

    const QString boardName = text(*rs, QStringLiteral("BoardName"));
    const QString alias = text(*rs, QStringLiteral("BoardAlias"));
    const QString manager = text(*rs, QStringLiteral("BoardManager"));
    const QString first = text(*rs, QStringLiteral("FirstName"));
    const QString last = text(*rs, QStringLiteral("LastName"));
    ReplaceStr(subject, QStringLiteral("<px-boardname>"), boardName);

    const QString name = first + QLatin1Char(' ') + last;
    const std::pair<const char*, QString> tags[] = {
        {"<px-login>", text(*rs, QStringLiteral("Name"))},
        {"<px-password>", job.password},
        {"<px-url>", GetUrl(StartupServerPort, 0) + alias},
        {"<px-first>", first},
        {"<px-firstu>", first.toUpper()},
        {"<px-last>", last},
        {"<px-lastu>", last.toUpper()},
        {"<px-name>", name},
        {"<px-nameu>", name.toUpper()},
        {"<px-email>", email},
        {"<px-city>", text(*rs, QStringLiteral("City"))},
        {"<px-state>", text(*rs, QStringLiteral("State"))},
        {"<px-country>", text(*rs, QStringLiteral("Country"))},
        {"<px-board>", alias},
        {"<px-userid>", QString::number(job.userId)},
        {"<px-bio>", text(*rs, QStringLiteral("Bio"))},
        {"<px-homepage>", text(*rs, QStringLiteral("HomePage"))},
        {"<px-firstlogin>", dateText(rs->Field(QStringLiteral("FirstLogin")))},
        {"<px-totalconnects>", QString::number(rs->Field(QStringLiteral("TotalConnects")).toLongLong())},
        {"<px-boardmanager>", manager},
    };
    for (const auto& [tag, value] : tags)
        ReplaceStr(body, QString::fromLatin1(tag), value);

    c.SetAction(SmtpClient::ActionReset);
    if (reminder) {
        c.From = manager;
    } else {
        QString m = manager;
        c.From = ExtractEmailAddress(m);
    }
    c.SendTo = email;
    c.Subject = subject;
    c.MessageText = body;
    c.OtherHeaders = QStringLiteral("X-Mailer: ") + ProductTitle();
    b.ok = true;
    b.eventLine = reminder ? QStringLiteral("Sent password reminder message to ") + first + QLatin1Char(' ') + last
            + QStringLiteral(" at ") + email + QLatin1Char('.')
                           : QStringLiteral("Sent welcome message to ") + first + QLatin1Char(' ') + last + QLatin1Char('.');
    return b;
}

CWorker::Built CWorker::BuildScript(SmtpClient& c, const ScriptMailJob& job)
{
    c.SetAction(SmtpClient::ActionReset);
    c.From = job.from;
    c.SendTo = job.sTo;
    c.Cc = job.cc;
    c.BCc = job.bcc;
    c.Subject = job.subject;
    c.MessageText = job.body;
    c.OtherHeaders = QStringLiteral("X-Mailer: ") + ProductTitle();
    Built b;
    b.ok = true;
    b.eventLine = QStringLiteral("Sent email from script to ") + job.sTo + QLatin1Char('.');
    return b;
}

// Works through one queue on one client: each item is built and sent; after
// a sent mail the next follows. Errors 26002 and 26007 keep the item at the
// front for the next tick, any other error drops it; either ends the run.
template <typename Job, typename BuildFn, typename NextFn>
void CWorker::sendFront(SmtpClient& c, std::deque<Job>& queue, BuildFn build, NextFn next)
{
    while (!queue.empty()) {
        Built b;
        try {
            b = build(c, queue.front());
        } catch (const RuntimeError&) {
            finished(queue.front().queueId);
            queue.pop_front();
            endRun(c);
            return;
        }
        if (!b.ok) {
            finished(queue.front().queueId);
            queue.pop_front();
            continue;
        }
        // At a stop the mail's end is still taken in (see Shutdown); the
        // next one does not follow.
        c.Send([this, &c, &queue, line = b.eventLine, build, next](int error, const QString& description) {
            if (queue.empty())
                return;   // emptied by a stop: the mail keeps its row
            const bool waits = waitsForSetting(c, error, description);
            if (error == 0) {
                LogEvent(line);
                const qint64 sent = queue.front().queueId;
                queue.pop_front();
                finishedThen(sent, [this, &c, &queue, build, next] { sendFront(c, queue, build, next); });
                return;
            }
            if (error != SmtpClient::ErrTemporary && !waits) {
                finished(queue.front().queueId);
                queue.pop_front();
            }
            endRun(c);
        });
        return;
    }
    next();
}

void CWorker::SendWelcomeMails()
{
    SmtpClient& c = *smtp(MailChannel::Notices);
    if (!runActive(MailChannel::Notices))
        startRun(c);
    sendFront(
        c, m_welcomeQueue, [this](SmtpClient& cl, const UserMailJob& j) { return BuildWelcome(cl, j, false); },
        [this] {
            // The welcome queue is done: the script mail follows on the same client.
            if (!m_scriptQueue.empty())
                SendScriptMails();
            else
                endRun(*smtp(MailChannel::Notices));
        });
}

void CWorker::SendScriptMails()
{
    SmtpClient& c = *smtp(MailChannel::Notices);
    if (!runActive(MailChannel::Notices))
        startRun(c);
    sendFront(
        c, m_scriptQueue, [this](SmtpClient& cl, const ScriptMailJob& j) { return BuildScript(cl, j); }, [this] {
        if (!m_noticeQueue.empty())
            SendNoticeMails();
        else
            endRun(*smtp(MailChannel::Notices)); });
}

void CWorker::SendNoticeMails()
{
    SmtpClient& c = *smtp(MailChannel::Notices);
    if (!runActive(MailChannel::Notices))
        startRun(c);
    sendFront(
        c, m_noticeQueue, [this](SmtpClient& cl, const ReadyMailJob& j) { return BuildReady(cl, j); },
        [this] { endRun(*smtp(MailChannel::Notices)); });
}

void CWorker::SendDigestMails()
{
    SmtpClient& c = *smtp(MailChannel::Digests);
    if (!runActive(MailChannel::Digests))
        startRun(c);
    sendFront(
        c, m_digestQueue, [this](SmtpClient& cl, const ReadyMailJob& j) { return BuildReady(cl, j); },
        [this] { endRun(*smtp(MailChannel::Digests)); });
}

CWorker::Built CWorker::BuildReady(SmtpClient& c, const ReadyMailJob& job)
{
    c.SetAction(SmtpClient::ActionReset);
    c.From = job.from;
    c.SendTo = job.sTo;
    c.BCc = job.bcc;
    c.Subject = job.subject;
    c.MessageText = job.text;
    c.OtherHeaders = job.otherHeaders;
    c.AttachmentName = job.attachmentName;
    c.Attachment = job.attachment;
    c.NullSender = job.nullSender;
    Built b;
    b.ok = true;
    b.eventLine = job.eventLine;
    return b;
}

void CWorker::SendReminderMails()
{
    SmtpClient& c = *smtp(MailChannel::Reminders);
    if (!runActive(MailChannel::Reminders))
        startRun(c);
    sendFront(
        c, m_reminderQueue, [this](SmtpClient& cl, const UserMailJob& j) { return BuildWelcome(cl, j, true); },
        [this] { endRun(*smtp(MailChannel::Reminders)); });
}

// ---- shutdown ----

void CWorker::Shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    Timer.stop();
    TimerNotify.stop();
    // A mail whose whole text the mail server has is given a while for the
    // server's answer: one the server took loses its row here and is not
    // sent again after the next start. Any other transfer ends at once;
    // its mail keeps its row.
    const QDeadlineTimer answers(stopGraceMs);
    for (auto& c : m_smtp)
        c->Settle(answers);
    for (auto& c : m_smtp)
        c->SetAction(SmtpClient::ActionDisconnect);

    while (!m_readCounts.empty() && oDatabase) {
        const qsizetype before = qsizetype(m_readCounts.size());
        writeReadCounts();
        if (qsizetype(m_readCounts.size()) == before)
            break;   // failing: left to the log
    }
    if (oDatabase)
        oDatabase->FlushBackgroundWrites();
    removeAtStop();
    while (!m_sqlQueue.empty()) {
        const DeferredWrite write = std::move(m_sqlQueue.front());
        m_sqlQueue.pop_front();
        if (oDatabase)
            write(*oDatabase);
    }
    // Nothing is sent at a stop: the mail not yet accepted keeps its row
    // and goes out after the next start.
    m_listRun.reset();
    m_nextRun.reset();
    ++m_runGeneration;
    m_mailQueue.clear();
    m_welcomeQueue.clear();
    m_scriptQueue.clear();
    m_reminderQueue.clear();
    m_noticeQueue.clear();
    m_digestQueue.clear();
    for (auto& c : m_smtp)
        c->SetAction(SmtpClient::ActionDisconnect);
}
