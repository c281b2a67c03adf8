#pragma once
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <vector>

class SqlConnection;

// The rows a statement returned, held in memory and positioned on the first
// row. Fields are read by column name (letter case ignored) or position.
// When the statement names its base table and key column, the current row
// can be changed and written back, or deleted, with bound statements.
class CRecordset {
public:
    CRecordset(QStringList columns, std::vector<std::vector<QVariant>> rows);

    bool eof() const { return m_pos >= int(m_rows.size()); }
    void MoveNext() { if (!eof()) ++m_pos; }
    void MoveFirst() { m_pos = 0; }
    int RecordCount() const { return int(m_rows.size()); }
    int AbsolutePosition() const { return m_pos; }

    int FieldCount() const { return int(m_columns.size()); }
    QString FieldName(int index) const { return m_columns.value(index); }
    bool HasField(const QString& name) const
    {
        for (const QString& c : m_columns)
            if (c.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
    // The field of the current row; throws RuntimeError 3265 for an unknown
    // column and 3021 when there is no current row.
    QVariant Field(const QString& name) const;
    QVariant Field(int index) const;
    QVariant operator[](const QString& name) const { return Field(name); }

    // Writing back: Edit, SetField for each changed column, Update.
    // The record set keeps only a weak hold on the connection: once that
    // connection is closed (the database reconnected or closed), Update and
    // Delete throw DbObjectInvalid instead of writing through it.
    void SetWriteBack(const std::shared_ptr<SqlConnection>& connection, QString table, QString keyColumn);
    bool Updatable() const { return m_writeBack && !m_table.isEmpty(); }
    void Edit();
    void SetField(const QString& name, const QVariant& value);
    // Writes the changed columns of the current row; throws on failure.
    void Update();
    void CancelUpdate() { m_changes.clear(); m_editing = false; }
    // Deletes the current row from its table; the position stays on it
    // until MoveNext. Throws on failure.
    void Delete();
    void Close() { m_rows.clear(); m_pos = 0; }

private:
    int column(const QString& name) const;
    void requireRow() const;

    QStringList m_columns;
    std::vector<std::vector<QVariant>> m_rows;
    int m_pos = 0;

    // The connection it was read from; expired once that one is closed.
    std::shared_ptr<SqlConnection> liveConnection() const;
    std::weak_ptr<SqlConnection> m_conn;
    bool m_writeBack = false;
    QString m_table;
    QString m_key;
    bool m_editing = false;
    std::vector<std::pair<int, QVariant>> m_changes;
    std::vector<bool> m_deleted;
};

using RecordsetPtr = std::unique_ptr<CRecordset>;
