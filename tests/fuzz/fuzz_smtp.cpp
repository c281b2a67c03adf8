// The receiving side of an SMTP connection, fed what a client sends. The
// way the bytes are cut into reads must not matter: the same input fed at
// once and in small chunks gives the same replies and the same messages.
//
// Input: the first byte sets the chunk size (1 to 64), the rest is the
// client's side of the connection.
#include "FuzzSupport.h"
#include "smtp/SmtpDialogue.h"
#include "smtp/Spool.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <QFile>

namespace {

// Message files are synced to disk: a folder in memory keeps that cheap.
QString spoolBase()
{
    static const QString base = [] {
        const QString shm = QStringLiteral("/dev/shm");
        const QString parent = QFileInfo(shm).isWritable() ? shm : fuzz::scratchRoot();
        return parent + QStringLiteral("/parlorix-fuzz-smtp-") + QString::number(QCoreApplication::applicationPid());
    }();
    return base;
}

struct Run {
    QByteArray replies;
    QList<QByteArray> messages;   // the committed files, in content order
    bool closing = false;
};

Run talk(const QByteArray& input, qsizetype chunk, const QString& folder)
{
    QDir(folder).removeRecursively();
    SmtpConfig config;
    config.greetingHost = QStringLiteral("mx.local");
    config.acceptDomain = QStringLiteral("example.org");
    config.limits.maxMessageSize = 2000;
    config.limits.maxRecipients = 5;
    config.now = [] { return QDateTime(QDate(2026, 3, 3), QTime(9, 5, 7)); };
    Run run;
    {
        SpoolFolder spool(folder);
        FUZZ_CHECK(spool.open());
        SmtpSession session(config, spool, QStringLiteral("192.0.2.7"), 1);
        for (qsizetype at = 0; at < input.size(); at += chunk)
            run.replies += session.feed(input.constData() + at, qMin(chunk, input.size() - at));
        run.closing = session.closing();
        // A message's id is random (7 or 8 digits): only where it stands is
        // compared.
        static const QRegularExpression id(QStringLiteral("Message ID: \\d+ ?"));
        run.replies = QString::fromLatin1(run.replies).replace(id, QStringLiteral("Message ID: N")).toLatin1();
        session.abort();
    }
    for (QDirIterator it(folder, QDir::Files); it.hasNext();) {
        const QString path = it.next();
        FUZZ_CHECK(path.endsWith(QStringLiteral(".txt")));   // nothing unfinished stays
        QFile f(path);
        FUZZ_CHECK(f.open(QIODevice::ReadOnly));
        run.messages << f.readAll();
    }
    std::sort(run.messages.begin(), run.messages.end());
    return run;
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::app();
    fuzz::scratchRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype chunk = data[0] % 64 + 1;
    const QByteArray input = fuzz::bytes(data + 1, size - 1);
    const Run whole = talk(input, qMax<qsizetype>(1, input.size()), spoolBase() + QStringLiteral("/a"));
    const Run pieces = talk(input, chunk, spoolBase() + QStringLiteral("/b"));
    FUZZ_CHECK(whole.replies.isEmpty() || whole.replies.endsWith("\r\n"));
    if (whole.replies != pieces.replies)
        std::fprintf(stderr, "at once:\n%s\nin chunks of %d:\n%s\n", whole.replies.constData(), int(chunk),
                     pieces.replies.constData());
    FUZZ_CHECK(whole.replies == pieces.replies);
    FUZZ_CHECK(whole.closing == pieces.closing);
    FUZZ_CHECK(whole.messages == pieces.messages);
    return 0;
}
