/*
 * Converts queued mail between its form in memory and its database row: the data is stored as
 * compact JSON text, a secret as the base64 of its sealed bytes. Add seals on the way in and
 * LoadAfter opens on the way out, both through the one key object of this process. A secret that
 * does not open marks its row as lost and does not fail the load, so the other rows still arrive.
 */
#include "MailQueue.h"

#include "common/Crypto.h"
#include "common/Logs.h"
#include "common/Registry.h"
#include "common/SavedKey.h"
#include "server/data/Database.h"
#include "server/data/MailRows.h"

#include <QJsonDocument>

namespace MailQueue {

namespace {

// A row's data as stored (compact JSON), read back.
QJsonObject storedData(const QVariant& text)
{
    // Text that does not parse, or is not a JSON object, gives an empty object and no error.
    return QJsonDocument::fromJson(text.toString().toUtf8()).object();
}

}   // namespace

namespace {
SavedKey& sealKey()
{
    // Without a saved key a sealed password could not be opened after a
    // restart: no key, no sealing.
    static SavedKey key(QStringLiteral("MailKey"), Crypto::SealKeyBytes, SavedKey::Unsaved::Refused);
    return key;
}
}   // namespace

QByteArray SealKey() { return sealKey().get(); }

std::optional<QString> SealKeyFault() { return sealKey().fault(); }

QString Seal(const QString& secret)
{
    const QByteArray key = SealKey();
    // An empty result means that there is no key; Add relies on this to refuse the mail.
    if (key.isEmpty())
        return QString();
    QByteArray plain = secret.toUtf8();
    const QByteArray sealed = Crypto::seal(key, plain);
    // Clears the UTF-8 copy made here; the caller's string is untouched.
    Crypto::wipe(plain);
    return QString::fromLatin1(sealed.toBase64());
}

bool Unseal(const QString& sealed, QString* secret)
{
    const QByteArray key = SealKey();
    QByteArray plain;
    // On failure `secret` keeps what it held before.
    if (key.isEmpty() || !Crypto::open(key, QByteArray::fromBase64(sealed.toLatin1()), &plain))
        return false;
    *secret = QString::fromUtf8(plain);
    Crypto::wipe(plain);
    return true;
}

qint64 Add(CDatabase& db, int kind, const QJsonObject& data, const QString& secret)
{
    // Stays null for a mail without a secret, which LoadAfter reads as nothing to open.
    QVariant sealed;
    if (!secret.isEmpty()) {
        const QString text = Seal(secret);
        if (text.isEmpty()) {
            WriteErrorLog(QStringLiteral("MailQueue: the password of a mail cannot be sealed (no key); the mail is not queued"));
            return 0;
        }
        sealed = text;
    }
    return InsertQueuedMail(db, kind, DataText(data), sealed);
}

qint64 AddData(CDatabase& db, int kind, const QString& json)
{
    return InsertQueuedMail(db, kind, json, QVariant());
}

QString DataText(const QJsonObject& data)
{
    return QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact));
}

bool LoadAfter(CDatabase& db, qint64 afterId, std::vector<Row>* rows, const std::function<bool(qint64)>& skipData)
{
    // Opens only a stored value that is not empty, so `secretLost` stays false for a mail that
    // never had a secret.
    const auto unseal = [](const QVariant& sealed, Row& r) {
        if (!sealed.isNull() && !sealed.toString().isEmpty())
            r.secretLost = !Unseal(sealed.toString(), &r.secret);
    };
    if (!skipData) {
        RecordsetPtr rs = OpenQueuedMailAfter(db, afterId);
        if (!rs)
            return false;
        for (; !rs->eof(); rs->MoveNext()) {
            Row r;
            r.id = rs->Field(0).toLongLong();
            r.kind = rs->Field(1).toInt();
            r.data = storedData(rs->Field(2));
            unseal(rs->Field(3), r);
            rows->push_back(std::move(r));
        }
        return true;
    }
    // Rows whose mail is at hand are mostly digests, whose data is large:
    // the rows come without it, and the data of each of the others is read
    // on its own.
    RecordsetPtr rs = OpenQueuedMailHeadsAfter(db, afterId);
    if (!rs)
        return false;
    std::vector<Row> found;
    for (; !rs->eof(); rs->MoveNext()) {
        Row r;
        r.id = rs->Field(0).toLongLong();
        r.kind = rs->Field(1).toInt();
        unseal(rs->Field(2), r);
        found.push_back(std::move(r));
    }
    rs.reset();
    // For example, with heads 5, 6 and 7, where `skipData` is true for 6 and row 7 has been
    // deleted since, 5 is added with its data, 6 with empty data, and 7 is left out.
    for (Row& r : found) {
        if (!skipData(r.id)) {
            RecordsetPtr data = OpenQueuedMailData(db, r.id);
            // Rows added before the failure stay in `rows`, so false does not mean that it is
            // unchanged.
            if (!data)
                return false;
            if (data->eof())
                continue;   // gone meanwhile
            r.data = storedData(data->Field(0));
        }
        rows->push_back(std::move(r));
    }
    return true;
}

bool Remove(CDatabase& db, qint64 id)
{
    // The statement returns 0 for success.
    return DeleteQueuedMail(db, id) == 0;
}

bool Update(CDatabase& db, qint64 id, const QJsonObject& data)
{
    return UpdateQueuedMail(db, id, DataText(data)) == 0;
}

bool LoadKind(CDatabase& db, int kind, std::vector<Row>* rows)
{
    RecordsetPtr rs = OpenQueuedMailOfKind(db, kind);
    if (!rs)
        return false;
    // The secret is not loaded, so `secretLost` false says nothing here about whether it could be
    // opened.
    for (; !rs->eof(); rs->MoveNext()) {
        Row r;
        r.id = rs->Field(0).toLongLong();
        r.kind = kind;
        r.data = storedData(rs->Field(1));
        rows->push_back(std::move(r));
    }
    return true;
}

qint64 Count(CDatabase& db)
{
    return CountQueuedMail(db);
}

}   // namespace MailQueue
