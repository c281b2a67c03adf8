#pragma once
#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>
#include <vector>

class SqlConnection;

// The rows a statement returned, held in memory and positioned on the first
// row. Fields are read by column name (letter case ignored) or position.
// When the statement names its base table and key column, the current row
// can be changed and written back, or deleted, with bound statements.
//
// Rows are kept as the store handed them over: integers and reals as they
// are, text and blobs as bytes in one pool. A field becomes a QVariant only
// when it is read (a date column's text a local QDateTime, other text a
// QString), so that a list of thousands of rows costs one copy of its bytes
// and callers pay only for the fields they read.
class CRecordset {
public:
    explicit CRecordset(QStringList columns);

    // ---- filling, row by row, one cell per column in order ----
    // Columns whose stored text is read as a date (IsDateColumn).
    void setDateColumns(std::vector<bool> dates) { m_dates = std::move(dates); }
    void addNull() { m_cells.push_back(Cell{0, 0, Cell::Null}); }
    void addInteger(qint64 v) { m_cells.push_back(Cell{v, 0, Cell::Integer}); }
    void addReal(double v);
    void addText(const char* utf8, qsizetype bytes) { addBytes(utf8, bytes, Cell::Text); }
    void addBlob(const char* data, qsizetype bytes) { addBytes(data, bytes, Cell::Blob); }
    // A value as it is (any type), read back unchanged.
    void addValue(QVariant v);
    // Ends the row whose cells were added.
    void endRow() { ++m_rowCount; }

    bool eof() const { return m_pos >= m_rowCount; }
    void MoveNext()
    {
        if (!eof())
            ++m_pos;
    }
    void MoveFirst() { m_pos = 0; }
    int RecordCount() const { return m_rowCount; }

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
    // Without a QVariant, for loops over large lists: the field at `index`
    // of the current row as an integer (0 when null; as toLongLong reads
    // other values). The same rules as Field for an unknown column or no
    // current row.
    qint64 IntField(int index) const;
    // The bytes of a text field as the embedded store keeps them; nothing
    // for any other field (null, a number, a value from the server's driver).
    std::optional<QByteArrayView> StoredText(int index) const;
    // The position of a column (letter case ignored), for the reads by
    // position of a loop over many rows; throws RuntimeError 3265 for an
    // unknown column.
    int FieldIndex(const QString& name) const { return column(name); }
    // A field of the current row as the embedded store handed it over,
    // without a conversion or a copy: an integer, a real, or the bytes of a
    // text (UTF-8) or a blob, valid while the record set is unchanged.
    // `Other` is a value that only Field can read (from the server's driver,
    // or written back by Update). The same rules as Field for an unknown
    // column or no current row.
    struct StoredField {
        enum Kind : quint8 { Null,
                             Integer,
                             Real,
                             Text,
                             Blob,
                             Other };
        Kind kind = Null;
        qint64 integer = 0;
        double real = 0;
        QByteArrayView bytes;
    };
    StoredField Stored(int index) const;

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
    void CancelUpdate()
    {
        m_changes.clear();
        m_editing = false;
    }
    // Deletes the current row from its table; the position stays on it
    // until MoveNext. Throws on failure.
    void Delete();
    void Close()
    {
        m_cells.clear();
        m_bytes.clear();
        m_values.clear();
        m_deleted.clear();
        m_rowCount = 0;
        m_pos = 0;
    }

private:
    // One field as stored: an integer, the bits of a real, the place of its
    // bytes in the pool or the index of a value kept as it is.
    struct Cell {
        enum Kind : quint8 { Null,
                             Integer,
                             Real,
                             Text,
                             Blob,
                             Value };
        qint64 v;
        quint32 size;   // bytes in the pool
        Kind kind;
    };
    int column(const QString& name) const;
    void requireRow() const;
    void checkIndex(int index) const;
    const Cell& cell(int index) const { return m_cells[size_t(m_pos) * size_t(m_columns.size()) + size_t(index)]; }
    Cell& cell(int index) { return m_cells[size_t(m_pos) * size_t(m_columns.size()) + size_t(index)]; }
    QVariant value(int index) const;
    void addBytes(const char* data, qsizetype bytes, Cell::Kind kind);

    QStringList m_columns;
    std::vector<bool> m_dates;
    std::vector<Cell> m_cells;   // row after row
    std::vector<char> m_bytes;   // text and blobs
    std::vector<QVariant> m_values;
    int m_rowCount = 0;
    int m_pos = 0;
    bool m_distinctNames = true;     // no two columns are named alike (letter case counted)
    mutable int m_lastColumn = -1;   // where the last lookup by name found its column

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
