#pragma once
#include <optional>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <vector>

class CDatabase;

// The outgoing mail that the mail server has not accepted yet, kept in the
// table MailQueue of the server's database so that a stop, a crash or a
// restart loses none of it. A row is written in the transaction of what
// causes the mail (the post of a list copy, the user of a welcome mail) and
// deleted once the mail server accepted the mail, or when the mail is given
// up for good. The worker's queues in memory are a view of these rows.
namespace MailQueue {

enum Kind { List = 1,
            Welcome = 2,
            Reminder = 3,
            Script = 4,
            Notice = 5,
            Digest = 6,
            // No mail: how far a daily run has come, so that a run stopped
            // half way goes on after the next start (see CDailyMail).
            RunMark = 7 };

struct Row {
    qint64 id = 0;
    int kind = 0;
    QJsonObject data;
    QString secret;            // unsealed; empty when the mail carries none
    bool secretLost = false;   // a sealed secret that could not be opened
};

// Adds a row on the database's main connection (inside the caller's
// transaction when one is open). `secret` is sealed before it is stored.
// The new row's id; 0 on failure (reported).
qint64 Add(CDatabase& db, int kind, const QJsonObject& data, const QString& secret = QString());
// The same for data already in its stored form (DataText), without a secret.
qint64 AddData(CDatabase& db, int kind, const QString& json);
// The stored form of a row's data (compact JSON); any thread.
QString DataText(const QJsonObject& data);
// The rows after `afterId`, oldest first; the data of a row for which
// `skipData` is true is left empty and not read. False on failure
// (reported).
bool LoadAfter(CDatabase& db, qint64 afterId, std::vector<Row>* rows, const std::function<bool(qint64)>& skipData = {});
// Deletes a row; false on failure (reported).
bool Remove(CDatabase& db, qint64 id);
// Replaces the data of a row; false on failure (reported).
bool Update(CDatabase& db, qint64 id, const QJsonObject& data);
// The rows of one kind, oldest first (without their secrets). False on
// failure (reported).
bool LoadKind(CDatabase& db, int kind, std::vector<Row>* rows);
// How many rows there are; -1 on failure.
qint64 Count(CDatabase& db);

// The key that seals secrets: 32 random bytes kept as hex in the settings
// file (Security, "MailKey"), made at the first use. Empty when there is no
// random source.
QByteArray SealKey();
// Why the saved seal key is damaged (SavedKey::fault); nothing when it is
// sound or not made yet. The start ends on it.
std::optional<QString> SealKeyFault();
// The sealed form of a secret as stored (base64), and back; Unseal is false
// when the text was not sealed under this key.
QString Seal(const QString& secret);
bool Unseal(const QString& sealed, QString* secret);

}   // namespace MailQueue
