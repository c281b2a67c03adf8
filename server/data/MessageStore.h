#pragma once
#include <QList>
#include <QString>

class CDatabase;
struct WrittenBodyFile;
namespace Fs {
class SaveSet;
}

// A new message as a save writes it: the text is the stored HTML body, the
// subject already cleaned.
struct NewMessage {
    qint32 forumId = 0;
    qint32 userId = 0;
    qint32 parentMsgId = 0;
    QString subject;
    QString body;
    bool verified = false;
    bool anonymous = false;
    bool viaEmail = false;
};

// One step of a save inside the caller's open transaction: the Messages row,
// the author's post count and the body file through `files`. With `written`
// (CMessage::WriteBodyAhead, under a reserved id) the body file is there
// already: the row takes its id and the search index its text (unless it
// is there already), and `files` should be its set. Returns the new id.
// Throws RuntimeError on any failure; the caller's transaction and file set
// then undo everything.
qint32 StoreNewMessage(CDatabase& db, Fs::SaveSet& files, const NewMessage& message,
                       const WrittenBodyFile* written = nullptr);

// The verified users whose address is `address` (letter case ignored),
// lowest id first. Throws when the lookup fails.
QList<qint32> VerifiedUsersByEmail(CDatabase& db, const QString& address);

// Whether message `msgId` exists and came in by mail.
bool IsMailedMessage(CDatabase& db, qint32 msgId);
