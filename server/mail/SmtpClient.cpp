#include "SmtpClient.h"
#include "MailMessage.h"

#include "common/Async.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <QSet>

#include <cstring>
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

curl_socket_t openSocket(void* clientp, curlsocktype, struct curl_sockaddr* address)
{
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD)
        static_cast<QSet<curl_socket_t>*>(clientp)->insert(fd);
    return fd;
}

int closeSocket(void* clientp, curl_socket_t fd)
{
    static_cast<QSet<curl_socket_t>*>(clientp)->remove(fd);
    return ::close(fd);
}

}   // namespace

SmtpClient::SmtpClient(int number, QObject* parent) : QObject(parent), m_number(number)
{
    globalInit();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { timeoutEvent(); });
}

SmtpClient::~SmtpClient()
{
    m_done = nullptr;
    closeConnection();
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
        p.error = ErrNothingToSend;
        p.description = server.isEmpty() ? QStringLiteral("No mail server is set")
                                         : QStringLiteral("The mail server name is not valid");
        return p;
    }
    const QList<MailText::Address> from = MailText::ParseAddressList(m.from);
    QString sender = from.isEmpty() ? m.fallbackSender.trimmed() : from.first().address;
    if (!m.nullSender && !MailText::IsValidAddress(sender)) {
        p.error = ErrNothingToSend;
        p.description = QStringLiteral("No valid sender address");
        return p;
    }
    // Each address once (case ignored); a set keeps a list of thousands linear.
    QSet<QString> seen;
    for (const QString* list : {&m.sendTo, &m.cc, &m.bcc})
        for (const MailText::Address& a : MailText::ParseAddressList(*list)) {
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

SmtpClient::Prepared SmtpClient::makeEasy(Prepared p)
{
    m_payload = std::move(p.payload);
    m_sent = 0;
    m_lastReply.clear();

    m_easy = curl_easy_init();
    if (!m_easy) {
        p.error = ErrTransfer;
        p.description = QStringLiteral("Out of memory");
        return p;
    }
    for (const QByteArray& r : std::as_const(p.recipients))
        m_recipients = curl_slist_append(m_recipients, r.constData());
    curl_easy_setopt(m_easy, CURLOPT_URL, p.url.constData());
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(m_easy, CURLOPT_MAIL_FROM, p.mailFrom.constData());
    curl_easy_setopt(m_easy, CURLOPT_MAIL_RCPT, m_recipients);
    // One refused recipient of a list must not stop the mail to the others.
    curl_easy_setopt(m_easy, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
    curl_easy_setopt(m_easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(m_easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(m_payload.size()));
    curl_easy_setopt(m_easy, CURLOPT_READFUNCTION, &SmtpClient::onRead);
    curl_easy_setopt(m_easy, CURLOPT_READDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(m_easy, CURLOPT_DEBUGFUNCTION, &SmtpClient::onDebug);
    curl_easy_setopt(m_easy, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT, long(connectTimeout));
    curl_easy_setopt(m_easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(stallTimeout));
    curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_TIME, long(stallTimeout));
    curl_easy_setopt(m_easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(m_easy, CURLOPT_OPENSOCKETDATA, &m_sockets);
    curl_easy_setopt(m_easy, CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
    curl_easy_setopt(m_easy, CURLOPT_CLOSESOCKETDATA, &m_sockets);
    return p;
}

void SmtpClient::Send(Done done)
{
    if (busy()) {
        const QString busyText = QStringLiteral("A message is being sent");
        emit Error(qint16(ErrBusy), busyText);
        if (done)
            QMetaObject::invokeMethod(
                this, [done, busyText] { done(ErrBusy, busyText); }, Qt::QueuedConnection);
        return;
    }
    // The addresses are parsed and the message text is encoded on a work
    // thread: for a digest to a long list that is several milliseconds.
    // The transfer itself then runs on this thread's loop.
    m_done = std::move(done);
    m_preparing = true;
    const quint64 ticket = ++m_ticket;
    Async::run(
        this, [m = message()] { return prepare(m); },
        [this, ticket](Async::Outcome<Prepared> outcome) {
            if (ticket != m_ticket)
                return;   // ended meanwhile (action 2): nothing is reported
            m_preparing = false;
            Prepared p = outcome.ok() ? makeEasy(std::move(*outcome.value))
                                      : Prepared{ErrTransfer, outcome.error.description, {}, {}, {}, {}};
            if (p.error) {
                releaseEasy();
                Done d = std::move(m_done);
                m_done = nullptr;
                emit Error(qint16(p.error), p.description);
                if (d)
                    d(p.error, p.description);
                return;
            }
            ensureMulti();
            emit StartTransfer();
            if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK)
                finishTransfer(CURLE_FAILED_INIT);
        });
}

int SmtpClient::SendAndWait(QString* description)
{
    if (busy()) {
        if (description)
            *description = QStringLiteral("A message is being sent");
        return ErrBusy;
    }
    const Prepared p = makeEasy(prepare(message()));
    if (p.error) {
        releaseEasy();
        emit Error(qint16(p.error), p.description);
        if (description)
            *description = p.description;
        return p.error;
    }
    emit StartTransfer();
    const CURLcode rc = curl_easy_perform(m_easy);
    long reply = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &reply);
    releaseEasy();
    if (rc == CURLE_OK) {
        emit EndTransfer();
        return 0;
    }
    QString text;
    const int error = errorFor(rc, reply, &text);
    emit Error(qint16(error), text);
    if (description)
        *description = text;
    return error;
}

void SmtpClient::finishTransfer(int curlCode)
{
    long reply = 0;
    if (m_easy)
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &reply);
    if (m_multi && m_easy)
        curl_multi_remove_handle(m_multi, m_easy);
    releaseEasy();
    int error = 0;
    QString text;
    if (curlCode == CURLE_OK) {
        emit EndTransfer();
    } else {
        error = errorFor(curlCode, reply, &text);
        emit Error(qint16(error), text);
    }
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done)
        QMetaObject::invokeMethod(
            this, [done, error, text] { done(error, text); }, Qt::QueuedConnection);
}

int SmtpClient::errorFor(int curlCode, long reply, QString* description) const
{
    const QString curlText = QString::fromUtf8(curl_easy_strerror(CURLcode(curlCode)));
    if (reply >= 400 && reply < 500) {
        *description = QStringLiteral("Temporary failure: ") + (m_lastReply.isEmpty() ? curlText : m_lastReply);
        return ErrTemporary;
    }
    if (reply >= 500 && reply < 600) {
        *description = QStringLiteral("Refused: ") + (m_lastReply.isEmpty() ? curlText : m_lastReply);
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

void SmtpClient::releaseEasy()
{
    if (m_easy)
        curl_easy_cleanup(m_easy);
    m_easy = nullptr;
    if (m_recipients)
        curl_slist_free_all(m_recipients);
    m_recipients = nullptr;
    m_payload.clear();
    m_sent = 0;
}

void SmtpClient::ensureMulti()
{
    if (m_multi)
        return;
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &SmtpClient::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &SmtpClient::onTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
}

void SmtpClient::closeConnection()
{
    // A message still being prepared is dropped.
    m_preparing = false;
    ++m_ticket;
    m_timer.stop();
    if (m_multi && m_easy)
        curl_multi_remove_handle(m_multi, m_easy);
    releaseEasy();
    for (Watch& w : m_watches) {
        delete w.read;
        delete w.write;
    }
    m_watches.clear();
    if (m_multi) {
        // Closing a kept connection would send QUIT and wait for the answer;
        // shutting the sockets first makes that fail at once, so ending a
        // connection never holds up the event loop.
        for (curl_socket_t fd : std::as_const(m_sockets))
            ::shutdown(fd, SHUT_RDWR);
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
    }
}

int SmtpClient::onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*)
{
    auto* self = static_cast<SmtpClient*>(userp);
    Watch& w = self->m_watches[int(fd)];
    const auto drop = [](QSocketNotifier*& n) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
            n = nullptr;
        }
    };
    if (what == CURL_POLL_REMOVE) {
        drop(w.read);
        drop(w.write);
        self->m_watches.remove(int(fd));
        return 0;
    }
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (wantRead && !w.read) {
        w.read = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, self);
        connect(w.read, &QSocketNotifier::activated, self, [self, fd] { self->socketEvent(int(fd), CURL_CSELECT_IN); });
    } else if (!wantRead) {
        drop(w.read);
    }
    if (wantWrite && !w.write) {
        w.write = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, self);
        connect(w.write, &QSocketNotifier::activated, self, [self, fd] { self->socketEvent(int(fd), CURL_CSELECT_OUT); });
    } else if (!wantWrite) {
        drop(w.write);
    }
    return 0;
}

int SmtpClient::onTimer(CURLM*, long timeoutMs, void* userp)
{
    auto* self = static_cast<SmtpClient*>(userp);
    if (timeoutMs < 0)
        self->m_timer.stop();
    else
        self->m_timer.start(int(qMin<long>(timeoutMs, 24L * 3600 * 1000)));
    return 0;
}

void SmtpClient::socketEvent(int fd, int flags)
{
    if (!m_multi)
        return;
    int running = 0;
    curl_multi_socket_action(m_multi, curl_socket_t(fd), flags, &running);
    drainMessages();
}

void SmtpClient::timeoutEvent()
{
    if (!m_multi)
        return;
    int running = 0;
    curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    drainMessages();
}

void SmtpClient::drainMessages()
{
    int left = 0;
    while (CURLMsg* msg = m_multi ? curl_multi_info_read(m_multi, &left) : nullptr) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy) {
            finishTransfer(msg->data.result);
            return;
        }
    }
}

int SmtpClient::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp)
{
    auto* self = static_cast<SmtpClient*>(userp);
    qint16 direction;
    switch (type) {
    case CURLINFO_HEADER_OUT: direction = 0; break;
    case CURLINFO_HEADER_IN: direction = 1; break;
    case CURLINFO_TEXT: direction = 2; break;
    default: return 0;   // the message itself never goes to the trail
    }
    const QString text = QString::fromUtf8(data, qsizetype(size));
    for (QString line : text.split(QLatin1Char('\n'))) {
        line = MailText::HeaderSafe(line).trimmed();
        if (line.isEmpty())
            continue;
        if (direction == 1)
            self->m_lastReply = line;
        emit self->PITrail(direction, line);
    }
    return 0;
}

size_t SmtpClient::onRead(char* buffer, size_t size, size_t count, void* userp)
{
    auto* self = static_cast<SmtpClient*>(userp);
    const qsizetype room = qsizetype(size * count);
    const qsizetype n = qMin(room, self->m_payload.size() - self->m_sent);
    if (n <= 0)
        return 0;
    memcpy(buffer, self->m_payload.constData() + self->m_sent, size_t(n));
    self->m_sent += n;
    return size_t(n);
}
