#include "SmtpClient.h"
#include "MailMessage.h"

#include "common/Async.h"
#include "common/MailText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void globalInit()
{
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    Q_UNUSED(done);
}

bool validServer(const QString& server)
{
    static const QRegularExpression re(QStringLiteral(
        "^(?:[A-Za-z0-9](?:[A-Za-z0-9\\-]*[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9\\-]*[A-Za-z0-9])?)*"
        "|\\[[0-9A-Fa-f:.]+\\])(?::[0-9]{1,5})?$"));
    return re.match(server).hasMatch();
}

bool validHostName(const QString& name)
{
    static const QRegularExpression re(QStringLiteral(
        "^[A-Za-z0-9](?:[A-Za-z0-9\\-]*[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9\\-]*[A-Za-z0-9])?)*$"));
    return re.match(name).hasMatch();
}

}   // namespace

// The client's connection thread. It keeps the connection to the mail
// server between the messages of a run and runs the transfers one at a time
// with libcurl's blocking calls, so that the SMTP conversation (an exchange
// per recipient, a thousand for a digest to a long list) never takes the
// event loop. What a transfer said (the trail) and how it ended go back to
// the client on the loop as queued calls; the client outlives them, as its
// destructor ends this thread first.
class SmtpClient::Line {
public:
    explicit Line(SmtpClient* owner) : m_owner(owner), m_thread([this] { main(); }) {}

    ~Line()
    {
        close(std::numeric_limits<quint64>::max());
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    // Queues the transfer of a prepared message.
    void transfer(quint64 ticket, Prepared p, int connectTimeout, int stallTimeout, bool errorsOnly)
    {
        Job job;
        job.errorsOnly = errorsOnly;
        job.ticket = ticket;
        job.messages.push_back(std::move(p));
        job.connectTimeout = connectTimeout;
        job.stallTimeout = stallTimeout;
        push(std::move(job));
    }

    // Queues a run of prepared messages (SendRun).
    void transferRun(quint64 ticket, std::vector<Prepared> messages, Accepted accepted, int connectTimeout, int stallTimeout,
                     bool errorsOnly)
    {
        Job job;
        job.errorsOnly = errorsOnly;
        job.ticket = ticket;
        job.run = true;
        job.messages = std::move(messages);
        job.accepted = std::move(accepted);
        job.connectTimeout = connectTimeout;
        job.stallTimeout = stallTimeout;
        push(std::move(job));
    }

    // Ends every transfer up to `ticket` (running or queued) without a result
    // and closes the connection. The sockets are shut at once: a transfer
    // waiting for the server wakes up, and closing sends no QUIT to wait for.
    // Once it returns, no Accepted call of those transfers runs or will.
    void close(quint64 ticket)
    {
        m_cancelled.store(ticket);
        shutSockets();
        { const std::lock_guard wait(m_accepting); }
        Job job;
        job.close = true;
        push(std::move(job));
    }

    // Waits until no message whose whole text went to the server waits for
    // the server's answer, at most until `deadline`. Once it returns true,
    // the end of that transfer has been handed to the loop (or, within a
    // run, its Accepted call made).
    bool awaitAnswer(QDeadlineTimer deadline)
    {
        std::unique_lock lock(m_mutex);
        return m_answered.wait_for(lock, deadline.remainingTimeAsDuration(), [this] { return !m_answerDue; });
    }

private:
    struct Job {
        bool close = false;
        bool run = false;   // a run of messages (SendRun), else one
        bool errorsOnly = false;   // TrailErrorsOnly
        quint64 ticket = 0;
        std::vector<Prepared> messages;
        Accepted accepted;
        int connectTimeout = 0;
        int stallTimeout = 0;
    };

    void push(Job job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

    void shutSockets()
    {
        std::lock_guard lock(m_mutex);
        for (curl_socket_t fd : std::as_const(m_sockets))
            ::shutdown(fd, SHUT_RDWR);
    }

    void main()
    {
        (void)pthread_setname_np(pthread_self(), "px-smtp");   // for `top -H` and traces
        Async::detail::yieldToLoop();
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_quit || !m_jobs.empty(); });
                if (m_quit)
                    break;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            if (job.close)
                dropConnection();
            else
                run(job);
            answerCame();
        }
        dropConnection();
    }

    void dropConnection()
    {
        if (!m_easy)
            return;
        shutSockets();
        curl_easy_cleanup(m_easy);
        m_easy = nullptr;
    }

    bool cancelled() const { return m_ticket <= m_cancelled.load(); }

    // The server has the whole text of the message being sent: its answer
    // (the message taken or not) is due.
    void answerDue()
    {
        std::lock_guard lock(m_mutex);
        m_answerDue = true;
    }
    // The message is done with: its end was handed over.
    void answerCame()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_answerDue)
                return;
            m_answerDue = false;
        }
        m_answered.notify_all();
    }

    void run(Job& job)
    {
        m_ticket = job.ticket;
        if (cancelled())
            return;
        m_trail.clear();
        m_errorsOnly = job.errorsOnly;
        if (job.run) {
            runMessages(job);
            return;
        }
        QString description;
        const int error = perform(job.messages.front(), job.connectTimeout, job.stallTimeout, &description);
        if (cancelled()) {
            dropConnection();
            handOver(0, QString(), false);
            return;
        }
        handOver(error, description);
    }

    void runMessages(Job& job)
    {
        std::vector<Result> results;
        for (std::size_t i = 0; i < job.messages.size(); ++i) {
            Prepared& p = job.messages[i];
            if (p.error != 0) {
                if (p.error > 0)
                    m_trail.append({TrailEnd, p.description, p.error});
                results.push_back({p.error, p.description});
                if (p.error == ErrSetting)
                    break;
                continue;
            }
            answerCame();
            m_trail.append({TrailStart, QString(), 0});
            Result r;
            r.error = perform(p, job.connectTimeout, job.stallTimeout, &r.description);
            if (cancelled()) {
                dropConnection();
                handOver(0, QString(), false);
                return;
            }
            m_trail.append({TrailEnd, r.description, r.error});
            const bool stop = r.error == ErrTemporary;
            results.push_back(std::move(r));
            if (results.back().error == 0 && job.accepted) {
                const std::lock_guard accepting(m_accepting);
                if (cancelled())
                    return;
                job.accepted(i);
            }
            if (stop)
                break;
        }
        SmtpClient* owner = m_owner;
        const quint64 ticket = m_ticket;
        QMetaObject::invokeMethod(
            owner,
            [owner, ticket, lines = std::exchange(m_trail, {}), results = std::move(results)]() mutable {
                owner->runEnded(ticket, lines, std::move(results));
            },
            Qt::QueuedConnection);
    }

    // One message over the connection (made at the first): 0 or the
    // error number, with its description.
    int perform(Prepared& message, int connectTimeout, int stallTimeout, QString* description)
    {
        m_lastReply.clear();
        m_payload = std::move(message.payload);
        m_sent = 0;
        // The same handle for every transfer, so that the next message of a
        // run goes over the open connection.
        if (m_easy)
            curl_easy_reset(m_easy);
        else
            m_easy = curl_easy_init();
        if (!m_easy) {
            *description = QStringLiteral("Out of memory");
            return ErrTransfer;
        }
        struct curl_slist* recipients = nullptr;
        for (const QByteArray& r : std::as_const(message.recipients))
            recipients = curl_slist_append(recipients, r.constData());
        configure(message, connectTimeout, stallTimeout, recipients);
        const CURLcode rc = curl_easy_perform(m_easy);
        long reply = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &reply);
        curl_easy_setopt(m_easy, CURLOPT_MAIL_RCPT, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(recipients);
        m_payload.clear();
        return rc == CURLE_OK ? 0 : errorFor(rc, reply, lastLine(m_lastReply), description);
    }

    void configure(const Prepared& message, int connectTimeout, int stallTimeout, struct curl_slist* recipients)
    {
        curl_easy_setopt(m_easy, CURLOPT_URL, message.url.constData());
        curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "smtp");
        curl_easy_setopt(m_easy, CURLOPT_MAIL_FROM, message.mailFrom.constData());
        curl_easy_setopt(m_easy, CURLOPT_MAIL_RCPT, recipients);
        // One refused recipient of a list must not stop the mail to the others.
        curl_easy_setopt(m_easy, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
        curl_easy_setopt(m_easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(m_easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(m_payload.size()));
        curl_easy_setopt(m_easy, CURLOPT_READFUNCTION, &Line::onRead);
        curl_easy_setopt(m_easy, CURLOPT_READDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(m_easy, CURLOPT_DEBUGFUNCTION, &Line::onDebug);
        curl_easy_setopt(m_easy, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(m_easy, CURLOPT_XFERINFOFUNCTION, &Line::onProgress);
        curl_easy_setopt(m_easy, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT, long(connectTimeout));
        curl_easy_setopt(m_easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(stallTimeout));
        curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_TIME, long(stallTimeout));
        curl_easy_setopt(m_easy, CURLOPT_OPENSOCKETFUNCTION, &Line::onOpenSocket);
        curl_easy_setopt(m_easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_CLOSESOCKETFUNCTION, &Line::onCloseSocket);
        curl_easy_setopt(m_easy, CURLOPT_CLOSESOCKETDATA, this);
    }

    // Hands the trail gathered so far to the loop, and with `ended` the end
    // of the transfer.
    void handOver(int error, const QString& description, bool ended = true)
    {
        SmtpClient* owner = m_owner;
        TrailLines lines = std::exchange(m_trail, {});
        if (!ended && lines.isEmpty())
            return;
        const quint64 ticket = m_ticket;
        QMetaObject::invokeMethod(
            owner,
            [owner, ticket, lines = std::move(lines), error, description, ended] {
                if (ended)
                    owner->transferEnded(ticket, lines, error, description);
                else
                    owner->emitTrail(lines);
            },
            Qt::QueuedConnection);
    }

    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp)
    {
        auto* self = static_cast<Line*>(userp);
        qint16 direction;
        switch (type) {
        case CURLINFO_HEADER_OUT: direction = 0; break;
        case CURLINFO_HEADER_IN: direction = 1; break;
        case CURLINFO_TEXT: direction = 2; break;
        default: return 0;   // the message itself never goes to the trail
        }
        // The server's last reply describes a failure; it is made into
        // text only then.
        if (direction == 1 && hasLine(data, size))
            self->m_lastReply = QByteArray(data, qsizetype(size));
        if (self->m_errorsOnly && !mentionsError(data, size))
            return 0;
        const QString text = QString::fromUtf8(data, qsizetype(size));
        for (QString line : text.split(QLatin1Char('\n'))) {
            line = MailText::HeaderSafe(line).trimmed();
            if (line.isEmpty())
                continue;
            self->m_trail.append({direction, line, 0});
        }
        // A long conversation reaches the log while it runs, not all at the end.
        if (self->m_trail.size() >= TrailBatch)
            self->handOver(0, QString(), false);
        return 0;
    }

    // Whether the bytes hold more than blanks and control characters.
    static bool hasLine(const char* data, size_t size)
    {
        return std::any_of(data, data + size, [](char c) { return uchar(c) > 0x20 && uchar(c) != 0x7f; });
    }

    static bool mentionsError(const char* data, size_t size)
    {
        for (size_t i = 0; i + 5 <= size; ++i)
            if ((data[i] | 0x20) == 'e' && qstrnicmp(data + i, "error", 5) == 0)
                return true;
        return false;
    }

    // The last line of a reply that says something, as the trail shows it.
    static QString lastLine(const QByteArray& reply)
    {
        const QStringList lines = QString::fromUtf8(reply).split(QLatin1Char('\n'));
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            const QString line = MailText::HeaderSafe(*it).trimmed();
            if (!line.isEmpty())
                return line;
        }
        return QString();
    }

    static size_t onRead(char* buffer, size_t size, size_t count, void* userp)
    {
        auto* self = static_cast<Line*>(userp);
        const qsizetype room = qsizetype(size * count);
        const qsizetype n = qMin(room, self->m_payload.size() - self->m_sent);
        if (n > 0) {
            memcpy(buffer, self->m_payload.constData() + self->m_sent, size_t(n));
            self->m_sent += n;
        }
        // The last of the text is taken (libcurl, knowing the size, asks no
        // more): the end of the message and the wait for the answer follow.
        if (self->m_sent >= self->m_payload.size())
            self->answerDue();
        return size_t(qMax<qsizetype>(n, 0));
    }

    // Called at least once a second while a transfer runs: a cancelled one
    // stops even where no socket was there to shut (a name being looked up).
    static int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<Line*>(userp)->cancelled() ? 1 : 0;
    }

    static curl_socket_t onOpenSocket(void* userp, curlsocktype, struct curl_sockaddr* address)
    {
        auto* self = static_cast<Line*>(userp);
        const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd != CURL_SOCKET_BAD) {
            std::lock_guard lock(self->m_mutex);
            self->m_sockets.insert(fd);
        }
        return fd;
    }

    // The socket leaves the set before it is closed, so that shutSockets
    // never reaches a number the system has given to another file.
    static int onCloseSocket(void* userp, curl_socket_t fd)
    {
        auto* self = static_cast<Line*>(userp);
        {
            std::lock_guard lock(self->m_mutex);
            self->m_sockets.remove(fd);
        }
        return ::close(fd);
    }

    static constexpr qsizetype TrailBatch = 64;

    SmtpClient* const m_owner;
    std::mutex m_mutex;
    std::mutex m_accepting;   // held while an Accepted call runs
    std::condition_variable m_wake;
    std::condition_variable m_answered;   // m_answerDue went false
    std::deque<Job> m_jobs;             // guarded by m_mutex
    bool m_quit = false;                // guarded by m_mutex
    bool m_answerDue = false;           // guarded by m_mutex; see answerDue
    QSet<curl_socket_t> m_sockets;      // guarded by m_mutex
    std::atomic<quint64> m_cancelled{0};   // transfers with a ticket up to this end without a result
    // The connection thread's own:
    CURL* m_easy = nullptr;
    quint64 m_ticket = 0;
    QByteArray m_payload;
    qsizetype m_sent = 0;
    QByteArray m_lastReply;   // the server's last reply that said something
    bool m_errorsOnly = false;
    TrailLines m_trail;
    std::thread m_thread;   // last: starts once everything above is made
};

SmtpClient::SmtpClient(int number, QObject* parent) : QObject(parent), m_number(number)
{
    globalInit();
}

SmtpClient::~SmtpClient()
{
    m_done = nullptr;
    m_line.reset();
}

void SmtpClient::SetAction(int action)
{
    switch (action) {
    case ActionReset:
        From.clear();
        SendTo.clear();
        Cc.clear();
        BCc.clear();
        ReplyTo.clear();
        Subject.clear();
        OtherHeaders.clear();
        MessageText.clear();
        AttachedFile.clear();
        AttachmentName.clear();
        Attachment.clear();
        NullSender = false;
        break;
    case ActionSend:
        Send(nullptr);
        break;
    case ActionDisconnect:
        m_done = nullptr;
        m_runDone = nullptr;
        closeConnection();
        break;
    default:
        break;
    }
}

SmtpClient::Message SmtpClient::message() const
{
    return Message{MailServer, From, SendTo, Cc, BCc, ReplyTo, Subject, OtherHeaders, MessageText, AttachedFile,
                   AttachmentName, Attachment, HeloDomain, FallbackSender, NullSender};
}

SmtpClient::Prepared SmtpClient::prepare(const Message& m)
{
    Prepared p;
    const QString server = MailText::HeaderSafe(m.mailServer).trimmed();
    if (server.isEmpty() || !validServer(server)) {
        p.error = ErrSetting;
        p.description = server.isEmpty() ? QStringLiteral("No mail server is set ([Email] Server)")
                                         : QStringLiteral("The mail server name ([Email] Server) is not valid");
        return p;
    }
    const QList<MailText::Address> from = MailText::ParseAddressList(m.from);
    QString sender = from.isEmpty() ? QString() : from.first().address;
    if (sender.isEmpty())
        sender = CheckMailAddress(m.fallbackSender).address;
    if (!m.nullSender && sender.isEmpty()) {
        p.error = ErrSetting;
        p.description = QStringLiteral("No valid sender address, and the administrator's address ([Email] AdminEmail) "
                                       "is empty or not valid");
        return p;
    }
    // Each address once (case ignored); a set keeps a list of thousands linear.
    QSet<QString> seen;
    for (const QString* list : {&m.sendTo, &m.cc, &m.bcc})
        for (const MailText::Address& a : MailText::ParseAddressList(*list, &p.refused)) {
            const QString folded = a.address.toCaseFolded();
            if (!seen.contains(folded)) {
                seen.insert(folded);
                p.recipients << '<' + a.address.toLatin1() + '>';
            }
        }
    if (p.recipients.isEmpty()) {
        p.error = ErrNothingToSend;
        p.description = QStringLiteral("No valid recipient address");
        return p;
    }
    QString text = m.messageText;
    if (!m.attachedFile.isEmpty()) {
        QFile file(m.attachedFile);
        if (!file.open(QIODevice::ReadOnly)) {
            p.error = ErrTransfer;
            p.description = QStringLiteral("Cannot read the file to attach");
            return p;
        }
        text += QString::fromUtf8(file.readAll());
    }
    const QString helo = validHostName(m.heloDomain) ? m.heloDomain : QStringLiteral("localhost");
    MailText::Fields fields{m.from,    m.sendTo, m.cc, m.replyTo, m.subject, m.otherHeaders, text, m.attachmentName,
                            m.attachment};
    p.payload = MailText::Build(fields, sender, helo, QDateTime::currentDateTime());
    p.url = "smtp://" + server.toLatin1() + '/' + helo.toLatin1();
    // An empty address makes libcurl send "MAIL FROM:<>".
    p.mailFrom = m.nullSender ? QByteArray("") : '<' + sender.toLatin1() + '>';
    return p;
}


bool SmtpClient::refuseBusy(const Done& done)
{
    if (!busy())
        return false;
    const QString busyText = QStringLiteral("A message is being sent");
    emit Error(qint16(ErrBusy), busyText);
    if (done)
        QMetaObject::invokeMethod(
            this, [done, busyText] { done(ErrBusy, busyText); }, Qt::QueuedConnection);
    return true;
}

void SmtpClient::Send(Done done)
{
    if (refuseBusy(done))
        return;
    // The addresses are parsed and the message text is encoded on a work
    // thread: for a digest to a long list that is several milliseconds.
    // The connection thread then sends it.
    m_done = std::move(done);
    m_preparing = true;
    const quint64 ticket = ++m_ticket;
    Async::run(
        this, [m = message()] { return prepare(m); },
        [this, ticket, connectSeconds = connectTimeout, stallSeconds = stallTimeout](Async::Outcome<Prepared> outcome) {
            if (ticket != m_ticket)
                return;   // ended meanwhile (action 2): nothing is reported
            m_preparing = false;
            start(ticket,
                  outcome.ok() ? std::move(*outcome.value) : Prepared{ErrTransfer, outcome.error.description, {}, {}, {}, {}, {}},
                  connectSeconds, stallSeconds);
        });
}

void SmtpClient::Settle(QDeadlineTimer deadline)
{
    if (m_preparing) {
        m_preparing = false;
        m_done = nullptr;
        ++m_ticket;
    }
    if (m_transferring && m_line)
        m_line->awaitAnswer(deadline);
    // The hand-overs of the connection thread are queued calls on this
    // object: they run here, in their order, and not after the stop.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void SmtpClient::SendRun(std::vector<Prepared> messages, Accepted accepted, RunDone done)
{
    if (refuseBusy(done ? Done([done](int error, const QString& description) {
            done({Result{error, description}});
        })
                        : Done()))
        return;
    m_runDone = std::move(done);
    for (const Prepared& p : messages)
        reportRefused(p);
    const quint64 ticket = ++m_ticket;
    if (!m_line)
        m_line = std::make_unique<Line>(this);
    m_transferring = true;
    m_line->transferRun(ticket, std::move(messages), std::move(accepted), connectTimeout, stallTimeout, TrailErrorsOnly);
}

void SmtpClient::reportRefused(const Prepared& p)
{
    for (const MailText::RefusedAddress& r : p.refused)
        emit RecipientRefused(r.address, r.reason);
}

void SmtpClient::start(quint64 ticket, Prepared p, int connectSeconds, int stallSeconds)
{
    reportRefused(p);
    if (p.error) {
        Done d = std::move(m_done);
        m_done = nullptr;
        emit Error(qint16(p.error), p.description);
        if (d)
            d(p.error, p.description);
        return;
    }
    if (!m_line)
        m_line = std::make_unique<Line>(this);
    m_transferring = true;
    emit StartTransfer();
    m_line->transfer(ticket, std::move(p), connectSeconds, stallSeconds, TrailErrorsOnly);
}

void SmtpClient::emitTrail(const TrailLines& lines)
{
    for (const TrailLine& line : lines) {
        if (line.direction == TrailStart)
            emit StartTransfer();
        else if (line.direction == TrailEnd && line.error == 0)
            emit EndTransfer();
        else if (line.direction == TrailEnd)
            emit Error(qint16(line.error), line.text);
        else
            emit PITrail(line.direction, line.text);
    }
}

void SmtpClient::runEnded(quint64 ticket, const TrailLines& lines, std::vector<Result> results)
{
    emitTrail(lines);
    if (ticket != m_ticket || !m_transferring)
        return;   // ended meanwhile (action 2): nothing is reported
    m_transferring = false;
    RunDone done = std::move(m_runDone);
    m_runDone = nullptr;
    if (done)
        done(std::move(results));
}

void SmtpClient::transferEnded(quint64 ticket, const TrailLines& lines, int error, const QString& description)
{
    emitTrail(lines);
    if (ticket != m_ticket || !m_transferring)
        return;   // ended meanwhile (action 2): nothing is reported
    m_transferring = false;
    if (error == 0)
        emit EndTransfer();
    else
        emit Error(qint16(error), description);
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done)
        done(error, description);
}

int SmtpClient::errorFor(int curlCode, long reply, const QString& lastReply, QString* description)
{
    const QString curlText = QString::fromUtf8(curl_easy_strerror(CURLcode(curlCode)));
    if (reply >= 400 && reply < 500) {
        *description = QStringLiteral("Temporary failure: ") + (lastReply.isEmpty() ? curlText : lastReply);
        return ErrTemporary;
    }
    if (reply >= 500 && reply < 600) {
        *description = QStringLiteral("Refused: ") + (lastReply.isEmpty() ? curlText : lastReply);
        return ErrRefused;
    }
    switch (curlCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
        *description = QStringLiteral("Cannot reach the mail server: ") + curlText;
        return ErrTemporary;
    default:
        *description = curlText;
        return ErrTransfer;
    }
}

void SmtpClient::closeConnection()
{
    // A message still being built or sent is dropped.
    m_preparing = false;
    m_transferring = false;
    if (m_line)
        m_line->close(m_ticket);
    ++m_ticket;
}
