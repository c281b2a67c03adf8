/*
 * Stores a new message inside the caller's open transaction, and looks up users by mail address
 * and whether a message came in by mail. Storing goes in a fixed order: the row, the author's
 * count, then the body, whose file or index entry needs the row's id. Failures throw and nothing
 * is undone here.
 */
#include "MessageStore.h"
#include "Database.h"
#include "Message.h"
#include "MessageRows.h"
#include "Recordset.h"

#include "common/RuntimeError.h"

qint32 StoreNewMessage(CDatabase& db, Fs::SaveSet& files, const NewMessage& m, const WrittenBodyFile* written)
{
    if (!db.inTransaction())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("A new message is stored only inside a transaction"));
    const qint32 msgId = qint32(InsertMessage(db, m.subject, m.verified, m.userId, m.forumId, m.parentMsgId, m.anonymous,
                                              m.viaEmail, written ? written->msgId : 0));
    if (msgId <= 0)
        throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The message could not be stored"));
    // Without a positive user id there is no count to raise. A nonzero result ends the save, so
    // the caller's rollback keeps row and count in step.
    if (m.userId > 0 && CountPost(db, m.userId) != 0)
        throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The author's post count could not be written"));
    // A body written ahead needs at most its index entry, and `files` stays untouched.
    if (written) {
        if (!written->indexed)
            CMessage::IndexSavedBody(msgId, written->indexText);
    }
    else
        CMessage::SaveBodyFile(files, m.forumId, msgId, m.body);
    return msgId;
}

QList<qint32> VerifiedUsersByEmail(CDatabase& db, const QString& address)
{
    RecordsetPtr rs = db.OpenRecordset(
        QStringLiteral("SELECT UserID FROM Users WHERE UPPER(Email) = UPPER(?) AND Verified <> 0 ORDER BY UserID"), {address});
    if (!rs)
        throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The users could not be looked up"));
    QList<qint32> ids;
    for (; !rs->eof(); rs->MoveNext())
        ids << rs->Field(0).toInt();
    rs->Close();
    return ids;
}

bool IsMailedMessage(CDatabase& db, qint32 msgId)
{
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT ViaEmail FROM Messages WHERE MsgID = ?"), {msgId});
    if (!rs)
        throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The message could not be looked up"));
    // Testing eof first makes an unknown id answer false; a flag of 1 or -1 counts as mailed.
    const bool mailed = !rs->eof() && rs->Field(0).toInt() != 0;
    rs->Close();
    return mailed;
}
