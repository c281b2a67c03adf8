#include "SmtpDialogue.h"
#include "DaemonLog.h"
#include "Spool.h"
#include "common/Logs.h"
#include "common/MailText.h"
#include "common/Version.h"

#include <QLocale>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace {

const QByteArray HostTag = QByteArrayLiteral("PARLORIX-SMTP");
const QByteArray CrLf = QByteArrayLiteral("\r\n");

bool isError(const QByteArray& reply) { return reply.startsWith('5'); }

// The HELO argument as the Received line shows it: up to its first blank,
// only letters, digits, ".", "-" and ":", so that nothing a peer chooses can
// look like a bracketed address or a comment.
QByteArray cleanHelo(const QByteArray& helo)
{
    QByteArray out;
    for (char c : helo) {
        if (c == ' ' || c == '\t')
            break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':')
            out += c;
    }
    return out;
}

QString forLog(const QByteArray& text) { return LogFormat::OneLine(QString::fromLatin1(text)); }

const QByteArray UnknownParameter = QByteArrayLiteral("555 5.5.4 MAIL FROM/RCPT TO parameters not recognized or not implemented");

// The parameters after a MAIL FROM path: SIZE and BODY, the two that EHLO
// offers, each at most once; an empty reply when they are all right.
// Anything else (another keyword, a second address) is refused rather than
// ignored. Parameters are separated by spaces: a TAB or another blank that
// the grammar does not allow is refused, as other mail software might split
// the line differently.
QByteArray checkMailParameters(const QByteArray& text, qint64 maxSize)
{
    for (const char c : text)
        if (c != ' ' && std::isspace(static_cast<unsigned char>(c)))
            return "501 5.5.4 Syntax error: parameters are separated by spaces";
    bool sizeSeen = false, bodySeen = false;
    for (const QByteArray& param : text.split(' ')) {
        if (param.isEmpty())
            continue;
        const qsizetype eq = param.indexOf('=');
        const QByteArray keyword = (eq < 0 ? param : param.left(eq)).toUpper();
        const QByteArray value = eq < 0 ? QByteArray() : param.mid(eq + 1);
        if (keyword == "SIZE") {
            if (std::exchange(sizeSeen, true))
                return "501 5.5.4 Syntax error: SIZE given twice";
            // 1 to 20 digits, nothing else: no sign, no blank.
            if (eq < 0 || value.isEmpty() || value.size() > 20
                || !std::all_of(value.begin(), value.end(), [](char d) { return d >= '0' && d <= '9'; }))
                return "501 Syntax Error";
            // A size beyond the counter is beyond the limit too.
            bool fits = false;
            const qint64 size = value.toLongLong(&fits);
            if (!fits || size > maxSize)
                return "552 5.3.4 Message size exceeds fixed maximum message size";
        } else if (keyword == "BODY") {
            if (std::exchange(bodySeen, true))
                return "501 5.5.4 Syntax error: BODY given twice";
            if (value.toUpper() != "7BIT" && value.toUpper() != "8BITMIME")
                return UnknownParameter;
        } else {
            return UnknownParameter;
        }
    }
    return QByteArray();
}

// The length of the "<...>" path at the start of `text`, a ">" inside a
// quoted local part not ending it; -1 when it does not close.
qsizetype pathLength(const QByteArray& text)
{
    if (!text.startsWith('<'))
        return -1;
    bool quoted = false;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const char c = text.at(i);
        if (quoted && c == '\\')
            ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '>')
            return i + 1;
    }
    return -1;
}

}   // namespace

SmtpSession::SmtpSession(const SmtpConfig& config, SpoolFolder& spool, QString remoteAddress, int connectionId)
    : m_config(config), m_spool(spool), m_remote(std::move(remoteAddress)), m_id(connectionId)
{
}

SmtpSession::~SmtpSession() = default;

QByteArray SmtpSession::greeting() const
{
    QByteArray g = "220 " + m_config.greetingHost.toLatin1() + " Parlorix SMTP Receiver Version "
        + Version::full().toLatin1() + " Ready\r\n";
    LogDaemonEvent(QStringLiteral("Send to (%1) ").arg(m_id) + forLog(g));
    return g;
}

void SmtpSession::reply(QByteArray& out, QByteArray text)
{
    LogDaemonEvent(QStringLiteral("Send to (%1) ").arg(m_id) + forLog(text));
    m_sinceReply = 0;
    const bool error = isError(text);
    out += text;
    out += CrLf;
    if (error && ++m_errors >= m_config.limits.maxErrors && !m_closing) {
        QByteArray bye = "421 4.7.0 " + HostTag + " Too many errors, closing connection";
        LogDaemonEvent(QStringLiteral("Send to (%1) ").arg(m_id) + forLog(bye));
        out += bye + CrLf;
        m_closing = true;
        dropMessage();
    }
}

QByteArray SmtpSession::feed(const char* data, qsizetype size)
{
    m_idle = 0;
    QByteArray out;
    const char* p = data;
    const char* end = data + size;
    while (p < end && !m_closing)
        p = m_inData ? feedData(p, end, out) : feedCommand(p, end, out);
    return out;
}

bool SmtpSession::tick(QByteArray* reply)
{
    if (m_closing)
        return false;
    const SmtpLimits& limits = m_config.limits;
    const int deadline = m_inData ? limits.dataTicks : limits.commandTicks;
    const bool idle = ++m_idle > limits.idleTicks;
    if (!idle && ++m_sinceReply <= deadline)
        return false;
    const QByteArray why = idle ? QByteArrayLiteral("Idle timeout")
        : m_inData              ? QByteArrayLiteral("Message data took too long")
                                : QByteArrayLiteral("Command took too long");
    dropMessage();
    m_closing = true;
    *reply = "421 4.4.2 " + HostTag + ' ' + why + ", closing connection\r\n";
    LogDaemonEvent(QStringLiteral("Send to (%1) ").arg(m_id) + forLog(*reply));
    return true;
}

void SmtpSession::abort()
{
    dropMessage();
    m_closing = true;
}

void SmtpSession::dropMessage()
{
    if (m_file)
        m_file->discard();
    m_file.reset();
    m_hasSender = false;
    m_reversePath.clear();
    m_recipients = 0;
    m_inData = false;
    m_dataBuf.clear();
}

// ---- command phase ----

const char* SmtpSession::feedCommand(const char* p, const char* end, QByteArray& out)
{
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* stop = lf ? lf : end;
    if (!m_lineTooLong) {
        m_line.append(p, stop - p);
        // The line so far holds its CR at most, not its LF.
        if (m_line.size() > SmtpLimits::MaxLine - 1) {
            m_lineTooLong = true;
            m_line.clear();
        }
    }
    if (!lf)
        return end;

    if (m_lineTooLong) {
        LogDaemonEvent(QStringLiteral("Received: (%1) an over-long command line").arg(m_id));
        reply(out, "500 5.5.2 Line too long");
    } else {
        QByteArray line = m_line;
        bool bad = !line.endsWith('\r');
        if (!bad)
            line.chop(1);
        bad = bad || line.contains('\r') || line.contains('\0');
        LogDaemonEvent(QStringLiteral("Received: (%1) ").arg(m_id) + forLog(line));
        if (bad)
            reply(out, "500 5.5.2 Syntax error: bare CR, LF or NUL in command");
        else
            reply(out, command(line));
    }
    m_line.clear();
    m_lineTooLong = false;
    return lf + 1;
}

QByteArray SmtpSession::command(const QByteArray& line)
{
    const QByteArray word = line.left(4).toUpper();
    if (word == "HELO")
        return cmdHelo(line, false);
    if (word == "EHLO")
        return cmdHelo(line, true);
    if (word == "MAIL")
        return cmdMail(line);
    if (word == "RCPT")
        return cmdRcpt(line);
    if (word == "DATA")
        return cmdData();
    if (word == "VRFY")
        return "551 VRFY command is currently not available.";
    if (word == "NOOP")
        return "250 OK";
    if (word == "RSET") {
        dropMessage();
        return "250 OK";
    }
    if (word == "HELP")
        return cmdHelp(line);
    if (word == "QUIT")
        return cmdQuit();
    return "500 Syntax Error, command unrecognized";
}

QByteArray SmtpSession::cmdHelo(const QByteArray& line, bool extended)
{
    m_helo = line.mid(4).trimmed().left(64);
    if (!extended)
        return "250 " + HostTag;
    return "250-" + HostTag + "\r\n250-SIZE " + QByteArray::number(m_config.limits.maxMessageSize) + "\r\n250 8BITMIME";
}

QByteArray SmtpSession::cmdMail(const QByteArray& line)
{
    if (m_helo.isEmpty())
        return "503 No HELO command specified - you are out of sequence";
    if (line.left(10).toUpper() != "MAIL FROM:")
        return "501 Syntax Error";
    // One mailbox or the null path, nothing else: a notice about this
    // message goes to it, so a list of addresses here would turn one
    // refused message into mail to strangers.
    qsizetype a = 10;
    while (a < line.size() && line.at(a) == ' ')
        ++a;
    QByteArray reversePath;
    const qsizetype length = ParseReversePath(line.mid(a), &reversePath);
    if (length < 0 || (a + length < line.size() && line.at(a + length) != ' '))
        return "501 5.1.7 Syntax error in the reverse path: one mailbox or <> expected";
    // Parameters: SIZE is checked against the limit, BODY=7BIT or 8BITMIME
    // taken as given.
    const QByteArray refused = checkMailParameters(line.mid(a + length), m_config.limits.maxMessageSize);
    if (!refused.isEmpty())
        return refused;
    // A new MAIL drops the message that did not end.
    dropMessage();
    QString error;
    m_file = m_spool.create(&error);
    if (!m_file) {
        LogDaemonError(QStringLiteral("cmd_MAIL"), RuntimeError(ErrNo::PathFileAccess, error));
        return "451 4.3.0 Requested action aborted: local error in processing";
    }
    m_hasSender = true;
    m_reversePath = reversePath;
    return "250 OK";
}

QByteArray SmtpSession::cmdRcpt(const QByteArray& line)
{
    if (!m_hasSender)
        return "503 No Mail From sender specified.";
    if (line.left(8).toUpper() != "RCPT TO:")
        return "501 Syntax Error";
    const QByteArray rest = line.mid(8).trimmed();
    const qsizetype length = pathLength(rest);
    if (length < 3 || (length < rest.size() && rest.at(length) != ' '))
        return "501 Syntax Error";
    // No RCPT TO parameter is offered: whatever follows the path, another
    // address included, is refused.
    if (length < rest.size())
        return UnknownParameter;
    const QByteArray path = rest.left(length);
    const QByteArray address = path.mid(1, path.size() - 2);
    const qsizetype at = address.lastIndexOf('@');
    QString domain = at >= 0 ? QString::fromLatin1(address.mid(at + 1)) : QString();
    if (domain.endsWith(QLatin1Char('.')))
        domain.chop(1);
    if (at < 0 || m_config.acceptDomain.isEmpty() || domain.compare(m_config.acceptDomain, Qt::CaseInsensitive) != 0)
        return "550 5.7.1 Relaying denied";
    if (m_recipients >= m_config.limits.maxRecipients)
        return "452 4.5.3 Too many recipients";
    ++m_recipients;
    return "250 Recipient OK";
}

QByteArray SmtpSession::receivedLine() const
{
    const QDateTime now = m_config.now();
    const QLocale c = QLocale::c();
    return "Received: From " + cleanHelo(m_helo) + " ([" + m_remote.toLatin1() + "]) by " + HostTag + ' '
        + c.toString(now, QStringLiteral("ddd, d MMM, yyyy")).toLatin1() + " at "
        + c.toString(now, QStringLiteral("H:mm:ss")).toLatin1() + CrLf;
}

QByteArray SmtpSession::cmdData()
{
    if (!m_hasSender)
        return "503 No Mail From sender specified.";
    if (m_recipients < 1)
        return "503 No Recipients specified";
    const QByteArray head = "Return-Path: <" + m_reversePath + ">\r\n" + receivedLine();
    if (!m_file || !m_file->write(head)) {
        LogDaemonError(QStringLiteral("InBoundRemoteCmd"),
                       RuntimeError(ErrNo::PathFileAccess, m_file ? m_file->error() : QStringLiteral("no spool file")));
        dropMessage();
        return "451 4.3.0 Requested action aborted: local error in processing";
    }
    m_inData = true;
    m_dataState = DataState::LineStart;
    m_pendingEol = false;
    m_bareLineEnd = false;
    m_tooBig = false;
    m_writeFailed = false;
    m_size = 0;
    m_dataBuf.clear();
    return "354 Send mail; end with a line containing only a period";
}

QByteArray SmtpSession::cmdHelp(const QByteArray& line)
{
    const QByteArray arg = line.mid(4).trimmed().toUpper();
    if (arg.isEmpty())
        return "211-Supported commands are HELO, MAIL, RCPT, VRFY, HELP, NOOP, RSET, QUIT\r\n"
               "211 To get help on a specified command, use HELP ";
    if (arg == "HELO")
        return "214-Usage:  HELO domain\r\n214 Example:  HELO domain";
    if (arg == "HELP")
        return "214-Usage:  HELP  or  HELP \r\n214 Example:  HELP HELP";
    if (arg == "MAIL")
        return "214-Usage:  MAIL FROM:\r\n214 Example:  MAIL FROM:";
    if (arg == "NOOP")
        return "214 Usage:  NOOP";
    if (arg == "QUIT")
        return "214 Usage:  QUIT";
    if (arg == "RCPT")
        return "214-Usage:  RCPT TO:\r\n214 Example:  RCPT TO:";
    if (arg == "RSET")
        return "214 Usage:  RSET";
    if (arg == "VRFY")
        return "214-Usage:  VRFY user\r\n214 Example:  VRFY smith";
    return "501 Syntax Error";
}

QByteArray SmtpSession::cmdQuit()
{
    dropMessage();
    m_closing = true;
    const QDateTime now = m_config.now();
    return "221 " + HostTag + " says goodbye to " + cleanHelo(m_helo) + " [" + m_remote.toLatin1() + "] at "
        + QLocale::c().toString(now, QStringLiteral("ddd dd MMM yyyy HH:mm:ss")).toLatin1();
}

// ---- data phase ----

void SmtpSession::emitData(const char* data, qsizetype size)
{
    m_size += size;
    if (m_tooBig || m_bareLineEnd || m_writeFailed)
        return;
    if (m_size > m_config.limits.maxMessageSize) {
        // Read on to the end, keep nothing.
        m_tooBig = true;
        m_dataBuf.clear();
        if (m_file)
            m_file->discard();
        return;
    }
    m_dataBuf.append(data, size);
}

void SmtpSession::flushEol()
{
    if (m_pendingEol) {
        m_pendingEol = false;
        emitData("\r\n", 2);
    }
}

void SmtpSession::flushData()
{
    if (m_dataBuf.isEmpty())
        return;
    if (!m_tooBig && !m_bareLineEnd && !m_writeFailed && !m_file->write(m_dataBuf)) {
        m_writeFailed = true;
        LogDaemonError(QStringLiteral("InBoundRemoteCmd"), RuntimeError(ErrNo::PathFileAccess, m_file->error()));
        m_file->discard();
    }
    m_dataBuf.clear();
}

const char* SmtpSession::feedData(const char* p, const char* end, QByteArray& out)
{
    const qint64 before = m_size;
    auto bare = [this] {
        // A line end other than CR LF can make a message end differently for
        // other mail software (SMTP smuggling): such a message is refused.
        if (!m_bareLineEnd) {
            m_bareLineEnd = true;
            m_dataBuf.clear();
            if (m_file)
                m_file->discard();
        }
    };
    while (p < end) {
        switch (m_dataState) {
        case DataState::InLine: {
            const char* q = p;
            while (q < end && *q != '\r' && *q != '\n')
                ++q;
            if (q > p)
                emitData(p, q - p);
            p = q;
            if (p == end)
                break;
            if (*p == '\r') {
                m_dataState = DataState::SawCR;
            } else {
                bare();
                emitData("\n", 1);
            }
            ++p;
            break;
        }
        case DataState::SawCR:
            if (*p == '\n') {
                m_pendingEol = true;
                m_dataState = DataState::LineStart;
                ++p;
            } else {
                bare();
                emitData("\r", 1);
                m_dataState = DataState::InLine;
            }
            break;
        case DataState::LineStart:
            if (*p == '.') {
                m_dataState = DataState::DotSeen;
                ++p;
            } else {
                flushEol();
                m_dataState = DataState::InLine;
            }
            break;
        case DataState::DotSeen:
            // One leading dot goes; the line goes on with what follows it.
            if (*p == '\r') {
                m_dataState = DataState::DotCR;
                ++p;
            } else {
                flushEol();
                m_dataState = DataState::InLine;
            }
            break;
        case DataState::DotCR:
            if (*p == '\n') {
                ++p;
                flushData();
                LogDaemonEvent(QStringLiteral("Received: (%1) %2 bytes of message data").arg(m_id).arg(m_size - before));
                reply(out, endOfData());
                return p;
            }
            flushEol();
            bare();
            emitData("\r", 1);
            m_dataState = DataState::InLine;
            break;
        }
    }
    flushData();
    LogDaemonEvent(QStringLiteral("Received: (%1) %2 bytes of message data").arg(m_id).arg(m_size - before));
    return end;
}

QByteArray SmtpSession::endOfData()
{
    QByteArray answer;
    if (m_bareLineEnd) {
        answer = "550 5.6.0 Message refused: bare CR or LF in the message";
    } else if (m_tooBig) {
        answer = "552 5.3.4 Message size exceeds fixed maximum message size";
    } else if (m_writeFailed || !m_file) {
        answer = "451 4.3.0 Requested action aborted: local error in processing";
    } else {
        QByteArray id = m_file->id().toLatin1();
        if (!m_file->commit()) {
            LogDaemonError(QStringLiteral("CloseDaemonConnection"), RuntimeError(ErrNo::PathFileAccess, m_file->error()));
            answer = "451 4.3.0 Requested action aborted: local error in processing";
        } else {
            while (id.size() < 8)
                id += ' ';
            answer = "250 Message ID: " + id + ".  Mail Being Delivered.";
        }
    }
    dropMessage();
    return answer;
}
