/*
 * Holds a statement's rows as one flat run of cells, row after row, with the bytes of text and
 * blobs in a pool that the cells refer to by offset. A read checks the column, then the current
 * row, and only then converts the cell. Changes are gathered between Edit and Update, which sends
 * them as one bound statement for the row's key; Delete finds its row the same way. Both change
 * the rows in memory only after the statement has succeeded.
 */
#include "Recordset.h"
#include "SqlConnection.h"
#include "common/RuntimeError.h"

#include <QDateTime>

#include <cstring>

namespace {
RuntimeError itemNotFound(const QString& name)
{
    return RuntimeError(ErrNo::DbItemNotFound, QStringLiteral("Item not found in this collection: ") + name);
}
RuntimeError noCurrentRecord() { return RuntimeError(ErrNo::DbNoCurrentRecord, QStringLiteral("No current record")); }
}

CRecordset::CRecordset(QStringList columns) : m_columns(std::move(columns))
{
    // Letter case counts here, so `Id` and `ID` are distinct; that suffices, because only the
    // exact search in column() starts from the last hit.
    for (qsizetype i = 0; i < m_columns.size() && m_distinctNames; ++i)
        for (qsizetype j = i + 1; j < m_columns.size(); ++j)
            if (m_columns.at(i) == m_columns.at(j)) {
                m_distinctNames = false;
                break;
            }
}

void CRecordset::addReal(double v)
{
    // The cell has only an integer slot, so the bits are copied, not converted, and reading copies
    // them back unchanged.
    qint64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    m_cells.push_back(Cell{bits, 0, Cell::Real});
}

void CRecordset::addBytes(const char* data, qsizetype bytes, Cell::Kind kind)
{
    // An offset and not a pointer, since the pool may move as it grows.
    const qint64 at = qint64(m_bytes.size());
    if (bytes > 0)
        m_bytes.insert(m_bytes.end(), data, data + bytes);
    m_cells.push_back(Cell{at, quint32(bytes), kind});
}

void CRecordset::addValue(QVariant v)
{
    m_cells.push_back(Cell{qint64(m_values.size()), 0, Cell::Value});
    m_values.push_back(std::move(v));
}

int CRecordset::column(const QString& name) const
{
    // Callers read a handful of columns by name on every row, mostly in the
    // same order and spelt as the statement spells them: an exact compare
    // first, then one that ignores case. When no two columns have the same
    // name, the exact search starts after the column found last.
    const int n = int(m_columns.size());
    // With three columns and the last hit at 1, the search tries 2, 0, 1, so reading the columns
    // in order hits at the first compare. With repeated names it starts at 0, so that the first of
    // them is found each time.
    int i = m_distinctNames ? m_lastColumn : -1;
    for (int k = 0; k < n; ++k) {
        if (++i == n)
            i = 0;
        if (m_columns.at(i) == name) {
            m_lastColumn = i;
            return i;
        }
    }
    // Goes from the front and leaves m_lastColumn alone: of `Id` and `ID`, a lookup of `id` finds
    // whichever comes first.
    for (i = 0; i < n; ++i)
        if (m_columns.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    throw itemNotFound(name);
}

void CRecordset::requireRow() const
{
    if (eof())
        throw noCurrentRecord();
    // m_deleted stays empty until the first Delete, so a position beyond its end counts as not
    // deleted.
    if (size_t(m_pos) < m_deleted.size() && m_deleted[size_t(m_pos)])
        throw RuntimeError(ErrNo::DbRecordDeleted, QStringLiteral("Record is deleted"));
}

void CRecordset::checkIndex(int index) const
{
    if (index < 0 || index >= m_columns.size())
        throw itemNotFound(QString::number(index));
}

// Checks neither index nor row; callers do both first, or the cell lookup would run outside
// m_cells.
QVariant CRecordset::value(int index) const
{
    const Cell& c = cell(index);
    switch (c.kind) {
    case Cell::Null:
        // A null that still has a type: isNull() is true and toString() gives an empty text.
        return QVariant(QMetaType::fromType<QString>());
    case Cell::Integer:
        return QVariant(qlonglong(c.v));
    case Cell::Real: {
        double d;
        std::memcpy(&d, &c.v, sizeof d);
        return QVariant(d);
    }
    case Cell::Blob:
        // A blob without bytes reads as a null array, as the store hands it over.
        return QVariant(c.size ? QByteArray(m_bytes.data() + c.v, c.size) : QByteArray());
    case Cell::Text: {
        // Empty text is an empty, not a null, string.
        const char* text = c.size ? m_bytes.data() + c.v : "";
        // Text in a date column that does not parse falls through and is returned as a string, so
        // callers may get either type.
        if (size_t(index) < m_dates.size() && m_dates[size_t(index)]) {
            const QDateTime dt = ParseStoredDate(text, c.size);
            if (dt.isValid())
                return QVariant(dt);
        }
        return QVariant(QString::fromUtf8(text, c.size));
    }
    case Cell::Value:
        break;
    }
    return m_values[size_t(c.v)];
}

QVariant CRecordset::Field(const QString& name) const
{
    // Resolved before the row is checked, so an unknown name is reported even when there are no
    // rows.
    const int c = column(name);
    requireRow();
    return value(c);
}

QVariant CRecordset::Field(int index) const
{
    checkIndex(index);
    requireRow();
    return value(index);
}

qint64 CRecordset::IntField(int index) const
{
    checkIndex(index);
    requireRow();
    const Cell& c = cell(index);
    if (c.kind == Cell::Integer)
        return c.v;
    if (c.kind == Cell::Null)
        return 0;
    // Reals, text and other values take the way through QVariant; text that is no number reads as
    // 0.
    return value(index).toLongLong();
}

std::optional<QByteArrayView> CRecordset::StoredText(int index) const
{
    checkIndex(index);
    requireRow();
    const Cell& c = cell(index);
    if (c.kind != Cell::Text)
        return std::nullopt;
    // The view points into the pool, so it must not be used after rows are added or the set is
    // closed.
    return QByteArrayView(c.size ? m_bytes.data() + c.v : "", qsizetype(c.size));
}

CRecordset::StoredField CRecordset::Stored(int index) const
{
    checkIndex(index);
    requireRow();
    const Cell& c = cell(index);
    StoredField f;
    switch (c.kind) {
    case Cell::Null:
        break;
    case Cell::Integer:
        f.kind = StoredField::Integer;
        f.integer = c.v;
        break;
    case Cell::Real:
        f.kind = StoredField::Real;
        std::memcpy(&f.real, &c.v, sizeof f.real);
        break;
    case Cell::Text:
    case Cell::Blob:
        f.kind = c.kind == Cell::Text ? StoredField::Text : StoredField::Blob;
        f.bytes = QByteArrayView(c.size ? m_bytes.data() + c.v : "", qsizetype(c.size));
        break;
    case Cell::Value:
        f.kind = StoredField::Other;
        break;
    }
    return f;
}

void CRecordset::SetWriteBack(const std::shared_ptr<SqlConnection>& connection, QString table, QString keyColumn)
{
    m_conn = connection;
    // Kept apart from the weak pointer, which cannot tell an expired connection from none:
    // Updatable() stays true after a close, and the write then throws.
    m_writeBack = connection != nullptr;
    m_table = std::move(table);
    m_key = std::move(keyColumn);
}

std::shared_ptr<SqlConnection> CRecordset::liveConnection() const
{
    // The shared pointer handed back keeps the connection object alive while the caller's
    // statement runs.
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
    // Changes left from an earlier Edit are dropped.
    m_changes.clear();
    m_editing = true;
}

void CRecordset::SetField(const QString& name, const QVariant& value)
{
    const int c = column(name);
    if (!m_editing)
        throw RuntimeError(ErrNo::DbUpdateWithoutEdit, QStringLiteral("Update or CancelUpdate without AddNew or Edit"));
    // A column set twice keeps its last value and so stands only once in the SET list.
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
    // The changes go to the row that is current now, so the position must not move after Edit.
    requireRow();
    // The edit ends before the statement runs; after a failure a new Edit and its SetField calls
    // are needed.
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
    // The key comes from the row in memory, still unchanged here: changing key 5 to 7 sets 7 where
    // the key is 5.
    params << value(keyCol);
    const std::shared_ptr<SqlConnection> conn = liveConnection();
    SqlFailure failure;
    if (conn->exec(sql, params, &failure) < 0)
        throw RuntimeError(failure.number, failure.messages.join(QLatin1Char(' ')));
    for (const auto& ch : m_changes) {
        // The new value is kept as a QVariant, so from now on Stored() reports this field as Other
        // and StoredText() gives nothing.
        cell(ch.first) = Cell{qint64(m_values.size()), 0, Cell::Value};
        m_values.push_back(ch.second);
    }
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
                   {value(keyCol)}, &failure)
        < 0)
        throw RuntimeError(failure.number, failure.messages.join(QLatin1Char(' ')));
    // As with any record set, the position stays on the deleted row until
    // the caller moves on.
    m_deleted.resize(size_t(m_rowCount), false);
    // The cells stay where they are, because a cell's place is computed from its row number; the
    // flag alone makes reads and a second Delete throw.
    m_deleted[size_t(m_pos)] = true;
}
