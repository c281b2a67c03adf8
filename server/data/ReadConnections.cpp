#include "ReadConnections.h"
#include "common/RuntimeError.h"

namespace {

void closedFailure(SqlFailure* failure)
{
    if (!failure)
        return;
    failure->number = ErrNo::DbObjectInvalid;
    failure->messages = {QStringLiteral("Object invalid or no longer set.")};
    failure->states.clear();
    failure->linkLost = false;
}

}   // namespace

ReadConnections::ReadConnections(QString path, int most) : m_path(std::move(path)), m_most(most < 1 ? 1 : most) {}

ReadConnections::~ReadConnections() { close(); }

bool ReadConnections::reserve(SqlFailure* failure)
{
    QString name;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            closedFailure(failure);
            return false;
        }
        if (int(m_idle.size()) > m_promised || m_open >= m_most) {
            ++m_promised;
            return true;
        }
        ++m_open;   // counted now, so no other caller opens it too
        name = QStringLiteral("px-read-%1-%2").arg(quintptr(this)).arg(++m_made);
    }
    // Opened outside the lock: statements of the other connections go on.
    auto connection = std::make_unique<SqlConnection>(SqlConnection::Kind::Sqlite, name);
    SqlFailure f;
    bool ok = connection->openSqlite(m_path, false, &f);
    // Whatever the statement: this connection never writes.
    if (ok)
        ok = connection->exec(QStringLiteral("PRAGMA query_only = ON"), {}, &f) >= 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ok) {
        --m_open;
        m_changed.notify_all();
        if (failure)
            *failure = f;
        if (m_open == 0)
            return false;
        ++m_promised;   // one of the others serves it
        return true;
    }
    if (m_closed) {
        // Closed meanwhile (on this thread: cannot happen; kept for safety).
        --m_open;
        closedFailure(failure);
        return false;
    }
    m_idle.push_back(std::move(connection));
    ++m_promised;
    m_changed.notify_all();
    return true;
}

RecordsetPtr ReadConnections::query(const QString& sql, const QVariantList& params, SqlFailure* failure)
{
    RecordsetPtr rs;
    withConnection(failure, [&](SqlConnection& c) { rs = c.query(sql, params, failure); });
    return rs;
}

bool ReadConnections::eachRow(const QString& sql, const QVariantList& params, const SqlConnection::RowHandler& onRow,
                              SqlFailure* failure)
{
    bool ok = false;
    withConnection(failure, [&](SqlConnection& c) { ok = c.eachRow(sql, params, onRow, failure); });
    return ok;
}

void ReadConnections::withConnection(SqlFailure* failure, const std::function<void(SqlConnection&)>& use)
{
    std::unique_ptr<SqlConnection> connection;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_closed || !m_idle.empty() || m_open == 0; });
        // The work's next statement finds its promise taken: at worst it
        // waits for a connection another one gives back.
        if (m_promised > 0)
            --m_promised;
        if (m_closed || m_idle.empty()) {
            closedFailure(failure);
            return;
        }
        connection = std::move(m_idle.back());
        m_idle.pop_back();
        ++m_inUse;
    }
    // The connection goes back also when `use` throws (a row handler may).
    struct GiveBack {
        ReadConnections& owner;
        std::unique_ptr<SqlConnection>& connection;
        ~GiveBack()
        {
            std::lock_guard<std::mutex> lock(owner.m_mutex);
            owner.m_idle.push_back(std::move(connection));
            --owner.m_inUse;
            owner.m_changed.notify_all();
        }
    } giveBack{*this, connection};
    use(*connection);
}

void ReadConnections::close()
{
    std::vector<std::unique_ptr<SqlConnection>> closing;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_inUse == 0; });
        closing.swap(m_idle);
        m_open = 0;
        m_promised = 0;
    }
    closing.clear();
}

int ReadConnections::openCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}
