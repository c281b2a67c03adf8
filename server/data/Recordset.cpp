#include "Recordset.h"
#include "SqlConnection.h"
#include "common/RuntimeError.h"

namespace {
RuntimeError itemNotFound(const QString& name)
{
    return RuntimeError(ErrNo::DbItemNotFound, QStringLiteral("Item not found in this collection: ") + name);
}
RuntimeError noCurrentRecord() { return RuntimeError(ErrNo::DbNoCurrentRecord, QStringLiteral("No current record")); }
}

CRecordset::CRecordset(QStringList columns, std::vector<std::vector<QVariant>> rows)
    : m_columns(std::move(columns)), m_rows(std::move(rows))
{
}

int CRecordset::column(const QString& name) const
{
    // Callers read a handful of columns by name on every row: a scan with a
    // case-insensitive compare costs less than building a folded key.
    for (int i = 0; i < m_columns.size(); ++i)
        if (m_columns.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    throw itemNotFound(name);
}

void CRecordset::requireRow() const
{
    if (eof())
        throw noCurrentRecord();
    if (size_t(m_pos) < m_deleted.size() && m_deleted[size_t(m_pos)])
        throw RuntimeError(ErrNo::DbRecordDeleted, QStringLiteral("Record is deleted"));
}

QVariant CRecordset::Field(const QString& name) const
{
    const int c = column(name);
    requireRow();
    return m_rows[size_t(m_pos)][size_t(c)];
}

QVariant CRecordset::Field(int index) const
{
    if (index < 0 || index >= m_columns.size())
        throw itemNotFound(QString::number(index));
    requireRow();
    return m_rows[size_t(m_pos)][size_t(index)];
}

void CRecordset::SetWriteBack(const std::shared_ptr<SqlConnection>& connection, QString table, QString keyColumn)
{
    m_conn = connection;
    m_writeBack = connection != nullptr;
    m_table = std::move(table);
    m_key = std::move(keyColumn);
}

std::shared_ptr<SqlConnection> CRecordset::liveConnection() const
{
    std::shared_ptr<SqlConnection> c = m_conn.lock();
    if (!c || !c->isOpen())
        throw RuntimeError(ErrNo::DbObjectInvalid,
                           QStringLiteral("Object invalid or no longer set (the connection this record set was read "
                                          "from has been closed; read the rows again)"));
    return c;
}

void CRecordset::Edit()
{
    requireRow();
    if (!Updatable())
        throw RuntimeError(ErrNo::DbReadOnly, QStringLiteral("Cannot update. Database or object is read-only"));
    m_changes.clear();
    m_editing = true;
}

void CRecordset::SetField(const QString& name, const QVariant& value)
{
    const int c = column(name);
    if (!m_editing)
        throw RuntimeError(ErrNo::DbUpdateWithoutEdit, QStringLiteral("Update or CancelUpdate without AddNew or Edit"));
    for (auto& ch : m_changes)
        if (ch.first == c) {
            ch.second = value;
            return;
        }
    m_changes.emplace_back(c, value);
}

void CRecordset::Update()
{
    if (!m_editing)
        throw RuntimeError(ErrNo::DbUpdateWithoutEdit, QStringLiteral("Update or CancelUpdate without AddNew or Edit"));
    requireRow();
    m_editing = false;
    if (m_changes.empty())
        return;
    const int keyCol = column(m_key);
    QString sql = QStringLiteral("UPDATE ") + m_table + QStringLiteral(" SET ");
    QVariantList params;
    for (size_t i = 0; i < m_changes.size(); ++i) {
        if (i)
            sql += QStringLiteral(", ");
        sql += m_columns.at(m_changes[i].first) + QStringLiteral(" = ?");
        params << m_changes[i].second;
    }
    sql += QStringLiteral(" WHERE ") + m_key + QStringLiteral(" = ?");
    params << m_rows[size_t(m_pos)][size_t(keyCol)];
    const std::shared_ptr<SqlConnection> conn = liveConnection();
    SqlFailure failure;
    if (conn->exec(sql, params, &failure) < 0)
        throw RuntimeError(failure.number, failure.messages.join(QLatin1Char(' ')));
    for (const auto& ch : m_changes)
        m_rows[size_t(m_pos)][size_t(ch.first)] = ch.second;
    m_changes.clear();
}

void CRecordset::Delete()
{
    requireRow();
    if (!Updatable())
        throw RuntimeError(ErrNo::DbReadOnly, QStringLiteral("Cannot update. Database or object is read-only"));
    const int keyCol = column(m_key);
    const std::shared_ptr<SqlConnection> conn = liveConnection();
    SqlFailure failure;
    if (conn->exec(QStringLiteral("DELETE FROM ") + m_table + QStringLiteral(" WHERE ") + m_key + QStringLiteral(" = ?"),
                     {m_rows[size_t(m_pos)][size_t(keyCol)]}, &failure) < 0)
        throw RuntimeError(failure.number, failure.messages.join(QLatin1Char(' ')));
    // As with any record set, the position stays on the deleted row until
    // the caller moves on.
    m_deleted.resize(m_rows.size(), false);
    m_deleted[size_t(m_pos)] = true;
}
