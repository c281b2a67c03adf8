/*
 * Keeps the messages of a conference in memory as a linked tree and answers reading, counting and
 * navigation from it. Nodes name one another by slot number; an index leads from message id to
 * slot, and messages of one author share an entry. A load builds a new tree aside, on the calling
 * thread or on a worker, and moves it into the shared tree object once it is complete. After that
 * AddMsg follows a saved row, while DeleteMsg changes the rows first and then the tree. Sorted
 * dates and thread numberings are cached until the tree's generation changes. Messages have to be
 * loaded before the tree is asked.
 */
#include "Forum.h"
#include "Board.h"
#include "Catalog.h"
#include "ChatChannels.h"
#include "Database.h"
#include "NamedQuery.h"
#include "ReadConnections.h"
#include "TreeWrites.h"
#include "User.h"
#include "common/Async.h"
#include "common/Logs.h"
#include "common/Text.h"
#include "server/settings/ShellState.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

namespace {

RuntimeError notCached(qint32 msgId)
{
    return RuntimeError(ErrNo::InvalidCall,
                        QStringLiteral("Invalid procedure call or argument (message %1 is not cached)").arg(msgId));
}

// Fetched at each use and not kept: while there is no database object the call throws
// ObjectNotSet, which the try blocks below turn into a logged error.
CDatabase& db() { return TheDatabase(); }

RuntimeError duplicateKey()
{
    return RuntimeError(ErrNo::DuplicateKey,
                        QStringLiteral("This key is already associated with an element of this collection"));
}

bool flag(const QVariant& v) { return !v.isNull() && v.toLongLong() != 0; }
QString text(const QVariant& v) { return v.isNull() ? QString() : v.toString(); }

// Column positions of a record set, found once so that a load of many rows
// reads its fields by position.
int column(const CRecordset& rs, const QString& name)
{
    for (int i = 0; i < rs.FieldCount(); ++i)
        if (rs.FieldName(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    // A missing column stops the load at once; a returned -1 would be used as a position for the
    // rows that follow.
    throw RuntimeError(ErrNo::DbItemNotFound, QStringLiteral("Item not found in this collection: ") + name);
}

// 24 * 60 * 60 * 1000. A wall time is Julian day * MsPerDay + milliseconds of the day, so dividing
// by it gives the date and the remainder gives the time.
constexpr qint64 MsPerDay = 86400000;

}   // namespace

// ---------------------------------------------------------------------------
// CMessageTree

qint64 CMessageTree::wallMs(const QDateTime& dt)
{
    if (!dt.isValid())
        return NullDate;
    // The value is kept as the local clock shows it, without a zone offset, so two of them compare
    // as their clock readings do. Another time zone is therefore turned into local time first.
    const QDateTime local = dt.timeSpec() == Qt::LocalTime ? dt : dt.toLocalTime();
    return local.date().toJulianDay() * MsPerDay + local.time().msecsSinceStartOfDay();
}

// Null gives NullDate, and a value that is not text goes through QDateTime. Text is first tried
// against the fixed shape "YYYY-MM-DD HH:MM:SS" with an optional ".mmm"; another shape, or an
// impossible date or time, goes on to the slower Qt parsers, and what these refuse as well ends as
// NullDate.
qint64 CMessageTree::wallMs(const QVariant& stored)
{
    if (stored.isNull())
        return NullDate;
    if (stored.typeId() != QMetaType::QString)
        return wallMs(stored.toDateTime());
    // Read by hand: this runs once per message of a load.
    const QString text = stored.toString();
    const auto digits = [&](qsizetype at, qsizetype n, int& out) {
        if (at + n > text.size())
            return false;
        out = 0;
        for (qsizetype i = at; i < at + n; ++i) {
            const char16_t c = text.at(i).unicode();
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec, ms = 0;
    const bool shape = text.size() >= 19 && text.at(4) == QLatin1Char('-') && text.at(7) == QLatin1Char('-')
        && (text.at(10) == QLatin1Char(' ') || text.at(10) == QLatin1Char('T'))
        && text.at(13) == QLatin1Char(':') && text.at(16) == QLatin1Char(':');
    if (shape && digits(0, 4, y) && digits(5, 2, mo) && digits(8, 2, d) && digits(11, 2, h) && digits(14, 2, mi)
        && digits(17, 2, sec) && (text.size() == 19 || (text.at(19) == QLatin1Char('.') && digits(20, 3, ms)))) {
        const QDate date(y, mo, d);
        // QDate refuses a day such as 30 February, but the time parts need limits of their own,
        // since two digits allow up to 99. 13:45:30.250 gives ((13 * 60 + 45) * 60 + 30) * 1000 +
        // 250 = 49,530,250 milliseconds of the day.
        if (date.isValid() && h < 24 && mi < 60 && sec < 60)
            return date.toJulianDay() * MsPerDay + ((h * 60 + mi) * 60 + sec) * 1000 + ms;
    }
    QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!dt.isValid())
        dt = QDateTime(QDate::fromString(text, Qt::ISODate), QTime(0, 0));
    return wallMs(dt);
}

// Twin of the text branch above for bytes borrowed from the row, so a large load makes no QString
// for a plainly shaped date. Both have to give the same number for the same text, so change them
// together.
qint64 CMessageTree::wallMs(QByteArrayView text)
{
    // The same rules as for stored text, straight from its bytes.
    const auto digits = [&](qsizetype at, qsizetype n, int& out) {
        if (at + n > text.size())
            return false;
        out = 0;
        for (qsizetype i = at; i < at + n; ++i) {
            const char c = text.at(i);
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec, ms = 0;
    const bool shape = text.size() >= 19 && text.at(4) == '-' && text.at(7) == '-' && (text.at(10) == ' ' || text.at(10) == 'T')
        && text.at(13) == ':' && text.at(16) == ':';
    if (shape && digits(0, 4, y) && digits(5, 2, mo) && digits(8, 2, d) && digits(11, 2, h) && digits(14, 2, mi)
        && digits(17, 2, sec) && (text.size() == 19 || (text.at(19) == '.' && digits(20, 3, ms)))) {
        const QDate date(y, mo, d);
        if (date.isValid() && h < 24 && mi < 60 && sec < 60)
            return date.toJulianDay() * MsPerDay + ((h * 60 + mi) * 60 + sec) * 1000 + ms;
    }
    return wallMs(QVariant(QString::fromUtf8(text)));
}

QDateTime CMessageTree::fromWallMs(qint64 ms)
{
    if (ms == NullDate)
        return QDateTime();
    return QDateTime(dateOfWallMs(ms), QTime::fromMSecsSinceStartOfDay(int(ms % MsPerDay)));
}

QDate CMessageTree::dateOfWallMs(qint64 ms) { return ms == NullDate ? QDate() : QDate::fromJulianDay(ms / MsPerDay); }

// Gives month and day without building a QDate. The value has to be a real one: NullDate is not
// tested for here, unlike in fromWallMs and dateOfWallMs.
CMessageTree::MonthDay CMessageTree::monthDayOfWallMs(qint64 ms)
{
    // Days counted from 1 March of year 0 of the proleptic Gregorian
    // calendar, in eras of 400 years (146,097 days); within a year that
    // starts in March the months have the lengths 31 30 31 30 31 31 30 31
    // 30 31 31 and the rest, so (5 * day + 2) / 153 is the month.
    constexpr qint64 JulianDayOfMarch1st0 = 1721120;
    // The example for the steps below is 1 January 1970, Julian day 2,440,588: z = 2,440,588 -
    // 1,721,120 = 719,468.
    const qint64 z = ms / MsPerDay - JulianDayOfMarch1st0;
    // Integer division rounds toward zero, so a negative z is first moved down by 146,096 to land
    // in the earlier era. Example: 719,468 / 146,097 = 4, which leaves day 135,080 of the era.
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 dayOfEra = z - era * 146097;
    // The leap days are taken out before the division by 365, or late days of the era would fall
    // into the next year. Example: (135,080 - 92 + 3 - 0) / 365 = 369.
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    // Example: 135,080 - (134,685 + 92 - 3) = 306. The leap day comes last in a year that starts
    // in March, so it shifts no month.
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 monthFromMarch = (5 * dayOfYear + 2) / 153;
    // Months 0 to 9 are March to December, 10 and 11 are January and February. Example: (5 * 306 +
    // 2) / 153 = 10 gives month 1, and 306 - 1532 / 5 + 1 gives day 1.
    return {int(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9), int(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1)};
}

namespace {

// Whole blocks of trees that went, kept for the trees loaded next: memory
// already mapped and touched. Up to a limit, so that a server whose large
// conferences went idle does not keep all their memory. Trees may go on
// any thread.
template <typename T>
class SpareBlocks {
public:
    SpareBlocks(size_t blockItems, size_t maxBytes) : m_blockItems(blockItems), m_maxBlocks(maxBytes / (blockItems * sizeof(T))) {}
    // An empty block with room for a whole block.
    std::vector<T> take()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_spare.empty()) {
                std::vector<T> b = std::move(m_spare.back());
                m_spare.pop_back();
                return b;
            }
        }
        std::vector<T> b;
        b.reserve(m_blockItems);
        return b;
    }
    // Keeps a whole block for later (or lets it go past the limit).
    void give(std::vector<T>& block)
    {
        // A first block that is still growing, or a last block cut by squeeze(), has another
        // capacity and is left to its owner to free. take() relies on this when it promises room
        // for a whole block.
        if (block.capacity() != m_blockItems)
            return;
        block.clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_spare.size() < m_maxBlocks)
            m_spare.push_back(std::move(block));
    }

private:
    const size_t m_blockItems;
    const size_t m_maxBlocks;
    std::mutex m_mutex;
    std::vector<std::vector<T>> m_spare;
};

// 96 MB of nodes (1.5 million messages) and 32 MB of subjects; made once
// and never destroyed, as trees may go at the very end of the process.
SpareBlocks<CMessageTree::Node>& spareNodes()
{
    static auto* spare = new SpareBlocks<CMessageTree::Node>(1u << 12, size_t(96) << 20);
    return *spare;
}
SpareBlocks<char>& spareSubjects()
{
    // Blocks of 262,144 bytes, so 32 MB allow 128 of them. give() compares capacities with this
    // number, so it has to agree with the block size of SubjectPool.
    static auto* spare = new SpareBlocks<char>(1u << 18, size_t(32) << 20);
    return *spare;
}

}   // namespace

CMessageTree::NodeStore::NodeStore(NodeStore&& other) noexcept
    : m_blocks(std::move(other.m_blocks)), m_size(std::exchange(other.m_size, 0))
{
    other.m_blocks.clear();
}

CMessageTree::NodeStore& CMessageTree::NodeStore::operator=(NodeStore&& other) noexcept
{
    // Assigning a store to itself has to do nothing: release() would give away the very blocks
    // that are about to be taken over.
    if (this != &other) {
        release();
        m_blocks = std::move(other.m_blocks);
        m_size = std::exchange(other.m_size, 0);
        other.m_blocks.clear();
    }
    return *this;
}

CMessageTree::NodeStore::~NodeStore() { release(); }

void CMessageTree::NodeStore::release()
{
    for (std::vector<Node>& b : m_blocks)
        spareNodes().give(b);
    m_blocks.clear();
    m_size = 0;
}

size_t CMessageTree::NodeStore::capacity() const
{
    size_t nodes = 0;
    for (const std::vector<Node>& b : m_blocks)
        nodes += b.capacity();
    return nodes;
}

// Makes room for `nodes` in total, not on top of what is there. With blocks of 4096, 10,000 nodes
// give two whole blocks and one of 1,808.
void CMessageTree::NodeStore::reserve(size_t nodes)
{
    for (size_t first = 0; first < nodes; first += BlockSize) {
        const size_t b = first >> BlockShift;
        const size_t want = std::min<size_t>(BlockSize, nodes - first);
        if (b == m_blocks.size())
            m_blocks.push_back(want == BlockSize ? spareNodes().take() : std::vector<Node>());
        if (m_blocks[b].capacity() < want)
            m_blocks[b].reserve(want);
    }
}

void CMessageTree::NodeStore::push_back(const Node& n)
{
    const size_t b = m_size >> BlockShift;
    if (b == m_blocks.size())
        m_blocks.push_back(b == 0 ? std::vector<Node>() : spareNodes().take());
    std::vector<Node>& block = m_blocks[b];
    // A first block of 1000 nodes grows to 1000 + 125 + 16 = 1141. A short last block made by
    // reserve() also comes here once full. Growing moves the nodes, so no Node reference may be
    // kept across an add().
    if (block.size() == block.capacity())
        // The first block grows by an eighth, not double; a later one is
        // made whole at once.
        block.reserve(b == 0 ? std::min<size_t>(BlockSize, block.size() + block.size() / 8 + 16) : BlockSize);
    block.push_back(n);
    ++m_size;
}

CMessageTree::SubjectPool::SubjectPool(SubjectPool&& other) noexcept : m_blocks(std::move(other.m_blocks))
{
    other.m_blocks.clear();
}

CMessageTree::SubjectPool& CMessageTree::SubjectPool::operator=(SubjectPool&& other) noexcept
{
    if (this != &other) {
        release();
        m_blocks = std::move(other.m_blocks);
        other.m_blocks.clear();
    }
    return *this;
}

CMessageTree::SubjectPool::~SubjectPool() { release(); }

void CMessageTree::SubjectPool::release()
{
    for (std::vector<char>& b : m_blocks)
        spareSubjects().give(b);
    m_blocks.clear();
}

void CMessageTree::SubjectPool::reserve(size_t bytes)
{
    if (!m_blocks.empty())
        return;
    m_blocks.push_back(bytes >= BlockSize ? spareSubjects().take() : std::vector<char>());
    m_blocks[0].reserve(std::min<size_t>(BlockSize, bytes));
}

// Copies the bytes into the pool and returns their position. A text never runs across two blocks,
// so subject() can read it from one pointer; what is left at the end of the previous block stays
// unused.
quint32 CMessageTree::SubjectPool::append(const char* data, quint32 bytes)
{
    if (m_blocks.empty())
        m_blocks.emplace_back();
    if (m_blocks.back().size() + bytes > BlockSize)
        m_blocks.push_back(spareSubjects().take());
    std::vector<char>& block = m_blocks.back();
    // A last block that squeeze() cut to its content is full too, and grows here by the same
    // eighth whether it is the first one or not.
    const size_t used = block.size();
    if (used + bytes > block.capacity())
        // Only the first block grows (by an eighth); a later one is whole.
        block.reserve(std::min<size_t>(BlockSize, std::max<size_t>(used + bytes, used + used / 8 + 256)));
    block.insert(block.end(), data, data + bytes);
    // The block number takes the high bits and the offset the low ones. With blocks of 262,144
    // bytes, offset 100 in the third block is 2 * 262,144 + 100 = 524,388.
    return quint32(((m_blocks.size() - 1) << BlockShift) | used);
}

void CMessageTree::SubjectPool::squeeze()
{
    if (!m_blocks.empty() && m_blocks.back().capacity() > m_blocks.back().size())
        m_blocks.back().shrink_to_fit();
}

size_t CMessageTree::SubjectPool::capacity() const
{
    size_t bytes = 0;
    for (const std::vector<char>& b : m_blocks)
        bytes += b.capacity();
    return bytes;
}

quint32 CMessageTree::require(qint32 msgId) const
{
    const quint32 s = slotOf(msgId);
    if (s == None)
        throw notCached(msgId);
    return s;
}

QString CMessageTree::subject(quint32 slot) const
{
    const Node& n = m_nodes[slot];
    return QString::fromUtf8(m_subjects.at(n.subjectPos), qsizetype(n.subjectLen));
}

quint32 CMessageTree::lastDescendant(quint32 slot) const
{
    while (m_nodes[slot].lastChild != None)
        slot = m_nodes[slot].lastChild;
    return slot;
}

// One step of a walk in reading order, a message before its replies, without recursion or a stack.
// For topic 1 with replies 2 and 4, and 3 below 2, the steps from 1 give 2, 3, 4 and then None.
quint32 CMessageTree::nextInSubtree(quint32 root, quint32 slot) const
{
    if (m_nodes[slot].firstChild != None)
        return m_nodes[slot].firstChild;
    // Climbs until a message has a next sibling. The root ends the climb, so the walk does not run
    // on into the root's own siblings.
    while (slot != root) {
        const Node& n = m_nodes[slot];
        if (n.next != None)
            return n.next;
        slot = n.parent;
        if (slot == None)
            return None;
    }
    return None;
}

std::vector<qint32> CMessageTree::topicIds() const
{
    std::vector<qint32> out;
    out.reserve(size_t(m_topicCount));
    for (quint32 s = m_firstTopic; s != None; s = m_nodes[s].next)
        out.push_back(m_nodes[s].msgId);
    return out;
}

std::vector<qint32> CMessageTree::childIds(quint32 slot) const
{
    std::vector<qint32> out;
    for (quint32 c = m_nodes[slot].firstChild; c != None; c = m_nodes[c].next)
        out.push_back(m_nodes[c].msgId);
    return out;
}

void CMessageTree::fill(quint32 slot, CMessage& msg) const
{
    const Node& n = m_nodes[slot];
    const Author& a = m_authors[n.author];
    msg.msgId = n.msgId;
    msg.firstName = a.firstName;
    msg.lastName = a.lastName;
    msg.email = a.email;
    // This is the id in the author entry, not the one of the row: for a user whose row is gone
    // buildTree leaves it unset, and only the node's rowUserId still has the number.
    msg.userId = a.userId;
    msg.postDate = fromWallMs(n.postDate);
    msg.subject = subject(slot);
    msg.parentMsgId = n.parentMsgId;
    msg.verified = n.flags & Verified;
    msg.children = childIds(slot);
    msg.timesRead = n.timesRead;
    msg.anonymous = n.flags & Anonymous;
    msg.attachments = n.attachments;
    msg.files.reset();
    msg.viaEmail = n.flags & ViaEmail;
}

size_t CMessageTree::memoryBytes() const
{
    size_t bytes = m_nodes.capacity() * sizeof(Node) + m_subjects.capacity();
    bytes += m_authors.capacity() * sizeof(Author);
    for (const Author& a : m_authors)
        bytes += size_t(a.firstName.capacity() + a.lastName.capacity() + a.email.capacity()) * 2;
    // A hash holds one byte of offsets per bucket and its entries in spans.
    const auto hashBytes = [](const QHash<qint32, quint32>& h) {
        return size_t(h.capacity()) + size_t(h.size()) * (sizeof(qint32) + sizeof(quint32));
    };
    bytes += m_dense.capacity() * sizeof(quint32) + hashBytes(m_index) + hashBytes(m_authorIndex);
    bytes += size_t(m_threads.capacity()) + size_t(m_threads.size()) * (sizeof(quint32) + sizeof(ThreadOrder));
    for (const ThreadOrder& order : m_threads)
        bytes += order.members.capacity() * sizeof(quint32) + order.counted.capacity() * sizeof(qint32);
    return bytes;
}

void CMessageTree::reserve(qsizetype messages)
{
    m_nodes.reserve(size_t(messages));
    m_subjects.reserve(size_t(messages) * 24);
}

// Chooses how ids are looked up: in a table indexed by id - first where they lie close together,
// else in a hash. The expected number of messages is read from the room of the nodes, so reserve()
// has to come before.
void CMessageTree::reserveIds(qint32 first, qint32 last)
{
    const qint64 messages = qint64(m_count) + qint64(m_nodes.capacity() - m_nodes.size());
    const qint64 span = qint64(last) - qint64(first) + 1;
    // The table may have about two places per message. 1000 messages with ids 5001 to 7000 span
    // 2000, within 2 * 1000 + 64, and get the table; with ids up to 9000 the span is 4000 and the
    // hash is used.
    if (m_count == 0 && m_index.isEmpty() && span > 0 && span <= 2 * messages + 64) {
        m_denseBase = first;
        m_dense.assign(size_t(span), None);
    } else {
        m_index.reserve(m_index.size() + messages);
    }
}

bool CMessageTree::denseMayTake(qint64 offset) const
{
    if (m_dense.empty())
        return m_count == 0 && m_index.isEmpty();   // the first message starts the table
    // The table grows past its end by at most 64 places at a time and stays below twice the
    // messages plus 4096, so one far id cannot blow it up. With 2000 places, offset 2010 makes it
    // 2011 long, while offset 2100 goes to the hash.
    return offset >= qint64(m_dense.size()) && offset < qint64(m_dense.size()) + 64
        && offset < 2 * qint64(m_count) + 4096;
}

quint32 CMessageTree::add(const Entry& e)
{
    // One lookup: the entry for the id is made here, and an id that was
    // there already leaves the count unchanged.
    quint32* indexSlot;
    // An id below the base gives a negative offset, which the casts to quint64 turn into a huge
    // number, so one comparison covers both ends of the table.
    qint64 at = qint64(e.msgId) - m_denseBase;
    if (quint64(at) >= m_dense.size() && denseMayTake(at)) {
        if (m_dense.empty()) {
            m_denseBase = e.msgId;
            at = 0;
        }
        if (m_index.contains(e.msgId))
            throw duplicateKey();
        m_dense.resize(size_t(at) + 1, None);
    }
    // The hash is asked as well: an id that went there while it lay too far past the end stays
    // there when the table later grows over its place.
    if (quint64(at) < m_dense.size()) {
        indexSlot = &m_dense[size_t(at)];
        if (*indexSlot != None || (!m_index.isEmpty() && m_index.contains(e.msgId)))
            throw duplicateKey();
    } else {
        const qsizetype indexed = m_index.size();
        indexSlot = &m_index[e.msgId];
        if (m_index.size() == indexed)
            throw duplicateKey();
    }
    qsizetype subjectLen = e.subject.size();
    if (subjectLen > 0xFFFF) {
        subjectLen = 0xFFFF;
        // Steps back to the start of a character that the cut would split. If a three-byte
        // character starts at 65,534, byte 65,535 is one of its later bytes, so the length becomes
        // 65,534 and the character is dropped whole.
        while (subjectLen > 0 && (quint8(e.subject.at(subjectLen)) & 0xC0) == 0x80)
            --subjectLen;   // not inside a character
    }
    Node n{};
    n.postDate = e.postDate;
    n.msgId = e.msgId;
    n.parentMsgId = e.parentMsgId;
    n.rowUserId = e.rowUserId;
    n.timesRead = e.timesRead;
    n.parent = n.firstChild = n.lastChild = n.prev = n.next = None;
    n.author = e.author;
    n.subjectPos = m_subjects.append(e.subject.constData(), quint32(subjectLen));
    n.subjectLen = quint16(subjectLen);
    n.attachments = quint16(qBound(0, e.attachments, 0xFFFF));
    n.threadPos = None;
    n.flags = Alive | (e.verified ? Verified : 0) | (e.anonymous ? Anonymous : 0) | (e.viaEmail ? ViaEmail : 0);
    // Nodes are only ever appended, so slot order is the order of adding, and the holes of deleted
    // messages are not filled. The index entry found above is written last; nothing in between may
    // touch the table or the hash, as that could move the place indexSlot points to.
    const quint32 slot = quint32(m_nodes.size());
    m_nodes.push_back(n);
    *indexSlot = slot;
    ++m_count;
    touch();
    return slot;
}

void CMessageTree::setAuthor(quint32 slot, quint32 author) { m_nodes[slot].author = author; }

// A second entry for the same user replaces the first in the index only. The old one stays in the
// list, because messages added earlier still refer to it by position.
quint32 CMessageTree::addAuthor(qint32 rowUserId, const Author& a)
{
    const quint32 idx = quint32(m_authors.size());
    m_authors.push_back(a);
    m_authorIndex.insert(rowUserId, idx);
    return idx;
}

void CMessageTree::appendTopic(quint32 slot)
{
    touch();
    Node& n = m_nodes[slot];
    n.flags |= Topic;
    n.parent = None;
    n.prev = m_lastTopic;
    n.next = None;
    if (m_lastTopic != None)
        m_nodes[m_lastTopic].next = slot;
    else
        m_firstTopic = slot;
    m_lastTopic = slot;
    ++m_topicCount;
}

// The message must be linked nowhere, or its former neighbours would keep pointing to it. Loops
// are not looked for here; buildTree tests for them before the call.
void CMessageTree::appendChild(quint32 parentSlot, quint32 slot)
{
    touch();
    Node& p = m_nodes[parentSlot];
    Node& n = m_nodes[slot];
    n.parent = parentSlot;
    n.prev = p.lastChild;
    n.next = None;
    if (p.lastChild != None)
        m_nodes[p.lastChild].next = slot;
    else
        p.firstChild = slot;
    p.lastChild = slot;
}

// Takes a message out of its list but leaves its own replies hanging below it. A second call finds
// neither flag nor parent and changes no link, which DeleteMsg makes use of.
void CMessageTree::detach(quint32 slot)
{
    touch();
    Node& n = m_nodes[slot];
    quint32* first = nullptr;
    quint32* last = nullptr;
    if (n.flags & Topic) {
        first = &m_firstTopic;
        last = &m_lastTopic;
        --m_topicCount;
        n.flags &= quint8(~Topic);
    } else if (n.parent != None) {
        first = &m_nodes[n.parent].firstChild;
        last = &m_nodes[n.parent].lastChild;
    } else {
        return;   // linked nowhere
    }
    if (n.prev != None)
        m_nodes[n.prev].next = n.next;
    else
        *first = n.next;
    if (n.next != None)
        m_nodes[n.next].prev = n.prev;
    else
        *last = n.prev;
    n.prev = n.next = n.parent = None;
}

// Puts `slot`, which must be linked nowhere, in the place of topic `old`, so the thread keeps its
// position in the list. The number of topics stays the same, and a later detach(old) finds nothing
// left to unlink.
void CMessageTree::replaceTopic(quint32 old, quint32 slot)
{
    touch();
    Node& o = m_nodes[old];
    Node& n = m_nodes[slot];
    n.prev = o.prev;
    n.next = o.next;
    n.parent = None;
    n.flags |= Topic;
    if (o.prev != None)
        m_nodes[o.prev].next = slot;
    else
        m_firstTopic = slot;
    if (o.next != None)
        m_nodes[o.next].prev = slot;
    else
        m_lastTopic = slot;
    o.prev = o.next = None;
    o.flags &= quint8(~Topic);
}

// Climbs the parent links, so the cost is the depth of `slot`. It comes to an end only because the
// links hold no loop, which buildTree sees to.
bool CMessageTree::isAncestorOrSelf(quint32 ancestor, quint32 slot) const
{
    for (quint32 s = slot; s != None; s = m_nodes[s].parent)
        if (s == ancestor)
            return true;
    return false;
}

// For a message that has been detached and whose replies have been moved: only its own links are
// cleared here. The node stays behind as a hole without the Alive flag, since slots are positions
// that other nodes refer to, and its subject stays in the pool.
void CMessageTree::kill(quint32 slot)
{
    touch();
    Node& n = m_nodes[slot];
    const quint64 at = quint64(qint64(n.msgId) - m_denseBase);
    // The place in the table counts only if it holds this slot; otherwise the id lives in the hash
    // although the table covers its number.
    if (at < m_dense.size() && m_dense[at] == slot)
        m_dense[at] = None;
    else
        m_index.remove(n.msgId);
    m_threads.remove(slot);
    n.flags = 0;
    n.parent = n.firstChild = n.lastChild = n.prev = n.next = None;
    --m_count;
}

void CMessageTree::setVerified(qint32 msgId)
{
    const quint32 s = slotOf(msgId);
    // Approving a message that is verified already changes nothing and does not call touch(), so
    // the sorted dates and thread numberings need not be built again.
    if (s != None && !(m_nodes[s].flags & Verified)) {
        m_nodes[s].flags |= Verified;
        touch();
    }
}

// Counts the messages posted strictly after `since` by binary search: for dates 10, 20, 20, 30 and
// since = 20 the answer is 1. `allCount` gets the size of the list searched, so with
// `verifiedOnly` it covers the verified messages alone.
qint32 CMessageTree::countPostedAfter(qint64 since, bool verifiedOnly, qint32& allCount) const
{
    PostDates& d = m_postDates;
    // Both lists are made in one pass and kept until the generation changes, so many questions
    // between two changes cost one sort.
    if (d.generation != m_generation) {
        d.all.clear();
        d.verified.clear();
        for (quint32 s = 0; s < m_nodes.size(); ++s) {
            const Node& n = m_nodes[s];
            if (!(n.flags & Alive))
                continue;
            d.all.push_back(n.postDate);
            if (n.flags & Verified)
                d.verified.push_back(n.postDate);
        }
        std::sort(d.all.begin(), d.all.end());
        std::sort(d.verified.begin(), d.verified.end());
        d.generation = m_generation;
    }
    const std::vector<qint64>& dates = verifiedOnly ? d.verified : d.all;
    allCount = qint32(dates.size());
    return qint32(dates.end() - std::upper_bound(dates.begin(), dates.end(), since));
}

// Numbers a thread in reading order and keeps the result until the tree changes. counted[i] is the
// number of counted messages up to place i: for an unverified topic whose replies are verified,
// unverified, verified it is 1, 2, 2, 3. Use the reference before the next call, which may move
// the entries of the hash.
const CMessageTree::ThreadOrder& CMessageTree::threadOrder(quint32 topicSlot)
{
    ThreadOrder& order = m_threads[topicSlot];
    if (order.generation == m_generation)
        return order;
    order.generation = m_generation;
    order.members.clear();
    order.counted.clear();
    qint32 counted = 0;
    for (quint32 s = topicSlot; s != None; s = nextInSubtree(topicSlot, s)) {
        // The topic counts even when unverified, so counted starts at 1 and PositionSearch can
        // take the topic off again by subtracting 1.
        if (s == topicSlot || (m_nodes[s].flags & Verified))
            ++counted;
        m_nodes[s].threadPos = quint32(order.members.size());
        order.members.push_back(s);
        order.counted.push_back(counted);
    }
    return order;
}

// Neither this nor addTimesRead calls touch(), because these numbers enter neither the sorted
// dates nor the thread numbering.
void CMessageTree::setAttachments(qint32 msgId, qint32 count)
{
    const quint32 s = slotOf(msgId);
    if (s != None)
        m_nodes[s].attachments = quint16(qBound(0, count, 0xFFFF));
}

void CMessageTree::addTimesRead(qint32 msgId)
{
    const quint32 s = slotOf(msgId);
    if (s != None)
        ++m_nodes[s].timesRead;
}

// ---------------------------------------------------------------------------
// CForum: settings

CForum::CForum() : m_tree(std::make_shared<CMessageTree>()) {}

// Takes over the settings and then reads the authorized users, which needs the new forumId. The
// tree and msgsLoaded are left alone, so a change of settings keeps the loaded messages.
void CForum::Update(const Settings& s)
{
    try {
        forumId = s.forumId;
        boardId = s.boardId;
        name = s.name;
        description = s.description;
        archiveThreshold = s.archiveThreshold;
        archiveDays = s.archiveDays;
        autoVerify = s.autoVerify;
        moderated = s.moderated;
        isPrivate = s.isPrivate;
        creatorId = s.creatorId;
        creatorName = s.creatorName;
        created = s.created;
        readOnly = s.readOnly;
        lastPostDate = s.lastPostDate;
        chatSpotMode = s.chatSpotMode;
        chatSpotPath = s.chatSpotPath;
        chatSpotFreq = s.chatSpotFreq;
        spellChecking = s.spellChecking;
        activeLinks = s.activeLinks;
        activeImages = s.activeImages;
        attachments = s.attachments;
        attachmentFileLimit = s.attachmentFileLimit;
        attachmentSizeLimit = s.attachmentSizeLimit;
        chatAllowed = s.chatAllowed;
        chatActiveLinks = s.chatActiveLinks;
        chatActiveImages = s.chatActiveImages;
        chatLogging = s.chatLogging;

        if (VTrim(s.chatChannel).isEmpty()) {
            // A channel named after the conference: no blanks (nor other
            // white space or control characters), at most 20 characters.
            QString joined = s.name;
            ReplaceStr(joined, QStringLiteral(" "), QString());
            joined = VCleanUp(joined);
            joined.removeIf([](QChar c) { return c.isSpace(); });
            // "General Discussion Forum" has 22 characters without its blanks and becomes
            // "GeneralDiscussionFor".
            chatChannel = joined.left(20);
        } else {
            chatChannel = s.chatChannel;
        }
        weight = s.weight;
        subscribe = s.subscribe;
        listName = s.listName;
        listName.remove(QLatin1Char('.'));
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: Update"), e);
        return;
    }
    GetAuthorizedUsers();
}

void CForum::Create(const Settings& s)
{
    msgsLoaded = false;
    chatSpotPos = 1;
    chatSpotCount = 0;
    Update(s);
}

void CForum::GetAuthorizedUsers()
{
    // Emptied before the query, so after a failed read nobody is listed, rather than the users of
    // an earlier read.
    authorizedUsers.clear();
    try {
        RecordsetPtr rs = db().Query(QStringLiteral("ListUsersPrivate"), forumId);
        if (!rs)
            return;   // reported by the database object
        for (; !rs->eof(); rs->MoveNext())
            authorizedUsers.push_back(rs->Field(QStringLiteral("UserId")).toInt());
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: GetAuthorizedUsers"), e);
    }
}

void CForum::GetMsgCount()
{
    try {
        RecordsetPtr count = db().Query(QStringLiteral("MessageCount"), forumId);
        if (!count)
            return;
        msgCount = count->Field(0).toInt();
        RecordsetPtr last = db().Query(QStringLiteral("LastPostDate"), forumId);
        if (!last)
            return;
        const QVariant v = last->Field(QStringLiteral("LastPostDate"));
        // A missing date ends in the log entry below: the former lastPostDate stays, while
        // msgCount has its new value already.
        if (v.isNull())
            throw RuntimeError(ErrNo::InvalidUseOfNull, QStringLiteral("Invalid use of Null"));
        lastPostDate = v.toDateTime();
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: GetMsgCount"), e);
    }
}

void CForum::MakeModerated()
{
    try {
        db().Execute(QStringLiteral("UPDATE Forums SET Moderated = 1 WHERE ForumID = ?"), {forumId});
        moderated = true;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum.MakeModerated"), e);
    }
}

void CForum::RegisterChannel(const QString& alias)
{
    if (chatChannel.isEmpty() || !chatAllowed || !ChatServerStarted)
        return;
    // "news" and "#news" both become "#news". DropChannel builds the name in the same way, and the
    // two have to stay alike for it to find the channel.
    QString channel = chatChannel;
    if (!channel.startsWith(QLatin1Char('#')))
        channel.prepend(QLatin1Char('#'));
    CurrentChatChannels().RegisterChannel(channel, description, alias);
}

void CForum::DropChannel()
{
    if (chatChannel.isEmpty() || !chatAllowed || !ChatServerStarted)
        return;
    QString channel = chatChannel;
    if (!channel.startsWith(QLatin1Char('#')))
        channel.prepend(QLatin1Char('#'));
    CurrentChatChannels().DropChannel(channel);
}

const CBoard& CForum::ownBoard() const
{
    // Looked up by id on each call and not kept, so it follows what the catalog holds at that
    // moment. Callers have to expect the exception when the board is not loaded.
    const CBoard* b = oCatalog ? oCatalog->board(boardId) : nullptr;
    if (!b)
        throw RuntimeError(ErrNo::InvalidCall,
                           QStringLiteral("Invalid procedure call or argument (board %1 is not loaded)").arg(boardId));
    return *b;
}

// ---------------------------------------------------------------------------
// CForum: reading the tree

std::shared_ptr<CMessage> CForum::message(qint32 msgId) const
{
    const quint32 s = m_tree->slotOf(msgId);
    if (s == CMessageTree::None)
        return nullptr;
    // The caller gets values copied for this call. The message also shares the tree object, which
    // therefore lives on while the message is held, even if the conference goes.
    auto msg = std::make_shared<CMessage>();
    msg->forumId = forumId;
    m_tree->fill(s, *msg);
    msg->m_tree = m_tree;
    return msg;
}

std::vector<qint32> CForum::children(qint32 msgId) const
{
    const quint32 s = m_tree->slotOf(msgId);
    return s == CMessageTree::None ? std::vector<qint32>() : m_tree->childIds(s);
}

std::vector<qint32> CForum::messageIds() const
{
    std::vector<qint32> out;
    out.reserve(size_t(m_tree->count()));
    for (quint32 s = 0; s < m_tree->slotCount(); ++s)
        if (m_tree->isAlive(s))
            out.push_back(m_tree->node(s).msgId);
    return out;
}

bool CForum::MsgExists(qint32 msgId) const
{
    return msgId != 0 && m_tree->slotOf(msgId) != CMessageTree::None;
}

// Whether there is at least one topic to show. The three roles pass at once, even in an empty
// conference; others need a verified topic or one of their own. Replies are not looked at, and
// userId 0 matches no author.
bool CForum::CheckVerify(bool isManager, bool isSU, bool isMod, qint32 userId) const
{
    if (isManager || isSU || isMod)
        return true;
    try {
        const CMessageTree& t = *m_tree;
        for (quint32 s = t.firstTopic(); s != CMessageTree::None; s = t.node(s).next)
            if (t.isVerified(s) || (userId != 0 && t.author(s).userId == userId))
                return true;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: CheckVerify"), e);
    }
    return false;
}

qint32 CForum::NewCount(const QDateTime& lastAccess, qint32& allCount, const CUser& oUser) const
{
    return NewCount(CMessageTree::wallMs(lastAccess), allCount, oUser);
}

qint32 CForum::NewCount(qint64 lastAccessWallMs, qint32& allCount, const CUser& oUser) const
{
    // People with rights over the conference count unverified messages too; for others both the
    // result and allCount cover the verified ones only.
    const bool privileged = oUser.IsModeratorOf(forumId) || oUser.isSysAdmin() || oUser.isManager();
    return m_tree->countPostedAfter(lastAccessWallMs, !privileged, allCount);
}

// ---------------------------------------------------------------------------
// CForum: message store

void CForum::ConfirmLoad()
{
    // The instant, kept in UTC: the topic tree confirms every conference
    // of the board on every listing, and a local time costs a look at the
    // time zone each time.
    ConfirmLoad(QDateTime::currentDateTimeUtc());
}

void CForum::ConfirmLoad(const QDateTime& nowUtc)
{
    try {
        // LoadMsgs logs its own failure and leaves msgsLoaded false, so the next call tries the
        // load again.
        if (!msgsLoaded) {
            const CBoard& b = ownBoard();
            LoadMsgs(b.showRealNames, b.authMode);
        }
        lastAccessed = nowUtc;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum.ConfirmLoad"), e);
    }
}

void CForum::LoadMsgs(bool showRealNames)
{
    quint8 authMode = 0;
    try {
        authMode = ownBoard().authMode;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: LoadMsgs"), e);
        return;
    }
    LoadMsgs(showRealNames, authMode);
}

CForum::LoadStatements CForum::loadStatements(bool odbc, bool noLogin, qint32 forumId)
{
    // The query without logins gives no first and last names. The choice here, the author columns
    // asked for below and the ones buildTree looks up have to fit together.
    const QString queryName = noLogin ? QStringLiteral("ListMessages2") : QStringLiteral("ListMessages");
    const NamedQuery* query = FindNamedQuery(queryName);
    if (!query)
        throw RuntimeError(ErrNo::DbNoSuchQuery, QStringLiteral("There is no query named '") + queryName + QStringLiteral("'"));
    // The named query runs inside two statements: one for the messages,
    // which hands PostDate over as it is stored (the data layer's
    // conversion of every date to a local time value would take most of
    // the time of a large load), and one for their authors, whose names
    // would otherwise be carried on every row.
    const BoundStatement bound = BindNamedQuery(*query, odbc, {forumId});
    const QString from = QStringLiteral(" FROM (") + bound.sql + QStringLiteral(") q");
    LoadStatements out;
    // The order by id carries over into the tree: slots follow the rows, and replies are linked in
    // slot order, so they stand in id order under their parent.
    out.messages = QStringLiteral("SELECT q.MsgID, q.UserID, q.ParentMsgId, q.ViaEmail, q.Subject, "
                                  "q.PostDate AS PostDateStored, q.Verified, q.TimesRead, q.Anonymous, q.Attachments")
        + from + QStringLiteral(" ORDER BY q.MsgID");
    out.authors = QStringLiteral("SELECT DISTINCT q.UserID, q.Email, q.Name")
        + (noLogin ? QString() : QStringLiteral(", q.FirstName, q.LastName")) + from;
    out.params = bound.params;
    // The room the tree takes before the rows come: every message of the
    // conference (the list may leave a few out) and the range of their ids,
    // read from its index alone.
    out.count = QStringLiteral("SELECT COUNT(*), MIN(MsgID), MAX(MsgID) FROM Messages WHERE ForumID = ?");
    out.countParams = {qint64(forumId)};
    return out;
}

void CForum::LoadMsgs(bool showRealNames, quint8 authMode)
{
    try {
        const bool noLogin = authMode == 2;
        CDatabase& d = db();
        const LoadStatements statements = loadStatements(d.isODBC, noLogin, forumId);
        const TreeReader reader{
            [&d](const QString& sql, const QVariantList& params) { return d.OpenRecordset(sql, params); },
            [&d](const QString& sql, const QVariantList& params, const SqlConnection::RowHandler& onRow) {
                return d.EachRow(sql, params, onRow);
            }};
        // The new tree is built aside and replaces the old one only when
        // complete, so a failed load leaves the previous tree in place.
        CMessageTree fresh;
        // The result is moved into the tree object that exists, instead of setting a new pointer,
        // because messages handed out by message() share that object.
        if (!buildTree(fresh, statements, showRealNames, noLogin, reader))
            return;
        *m_tree = std::move(fresh);
        msgsLoaded = true;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: LoadMsgs"), e);
    }
}

// Fills an empty tree in four passes: room, messages, authors, links. It uses only its arguments
// and no conference, so it can run on a worker thread, and `reader` decides which connection is
// read. False means that a read failed; a missing column or a repeated id throws. In both cases
// the half-filled tree is to be dropped.
bool CForum::buildTree(CMessageTree& fresh, const LoadStatements& statements, bool showRealNames, bool noLogin,
                       const TreeReader& reader)
{
    // As many nodes as the conference has messages: a message posted
    // later grows the vector by an eighth. Without the count the vector
    // would double its way up, copying and touching new memory each time.
    {
        RecordsetPtr count = reader.open(statements.count, statements.countParams);
        if (!count)
            return false;   // the tree stays as it was
        if (!count->eof()) {
            // The order matters: reserveIds takes the number of messages from the room that
            // reserve() made. Both are only hints, and add() copes with rows that do not fit them.
            fresh.reserve(qsizetype(count->IntField(0)));
            fresh.reserveIds(qint32(count->IntField(1)), qint32(count->IntField(2)));
        }
    }

    // The messages go straight from the statement into the tree, one row
    // at a time: a conference of a million messages is never held as rows.
    int cMsgId = -1, cUserId = -1, cParent = -1, cViaEmail = -1, cSubject = -1, cPostDate = -1, cVerified = -1,
        cTimesRead = -1, cAnonymous = -1, cAttachments = -1;
    const bool read = reader.eachRow(statements.messages, statements.params, [&](const CRecordset& r) {
        if (cMsgId < 0) {
            cMsgId = column(r, QStringLiteral("MsgId"));
            cUserId = column(r, QStringLiteral("UserId"));
            cParent = column(r, QStringLiteral("ParentMsgId"));
            cViaEmail = column(r, QStringLiteral("ViaEmail"));
            cSubject = column(r, QStringLiteral("Subject"));
            cPostDate = column(r, QStringLiteral("PostDateStored"));
            cVerified = column(r, QStringLiteral("Verified"));
            cTimesRead = column(r, QStringLiteral("TimesRead"));
            cAnonymous = column(r, QStringLiteral("Anonymous"));
            cAttachments = column(r, QStringLiteral("Attachments"));
        }
        CMessageTree::Entry e;
        // Fields read without a QVariant where the store allows: this
        // runs once per message of the conference.
        e.msgId = qint32(r.IntField(cMsgId));
        e.rowUserId = qint32(r.IntField(cUserId));
        e.parentMsgId = qint32(r.IntField(cParent));
        e.author = CMessageTree::None;   // set below, once the authors are read
        if (const auto stored = r.StoredText(cPostDate))
            e.postDate = CMessageTree::wallMs(*stored);
        else
            e.postDate = CMessageTree::wallMs(r.Field(cPostDate));
        // The tree copies the subject into its pool: the row's bytes are
        // borrowed for the call, not copied twice.
        if (const auto stored = r.StoredText(cSubject))
            e.subject = QByteArray::fromRawData(stored->data(), stored->size());
        else
            e.subject = text(r.Field(cSubject)).toUtf8();
        e.verified = r.IntField(cVerified) != 0;
        e.anonymous = r.IntField(cAnonymous) != 0;
        e.viaEmail = r.IntField(cViaEmail) != 0;
        e.attachments = qint32(r.IntField(cAttachments));
        e.timesRead = qint32(r.IntField(cTimesRead));
        fresh.add(e);
    });
    if (!read)
        return false;

    RecordsetPtr authors = reader.open(statements.authors, statements.params);
    if (!authors)
        return false;
    {
        const int cUserId = column(*authors, QStringLiteral("UserId"));
        const int cEmail = column(*authors, QStringLiteral("Email"));
        const int cName = column(*authors, QStringLiteral("Name"));
        const int cFirstName = noLogin ? -1 : column(*authors, QStringLiteral("FirstName"));
        const int cLastName = noLogin ? -1 : column(*authors, QStringLiteral("LastName"));
        for (; !authors->eof(); authors->MoveNext()) {
            const CRecordset& r = *authors;
            const qint32 rowUserId = r.Field(cUserId).toInt();
            CMessageTree::Author a;
            const QVariant login = r.Field(cName);
            if (noLogin) {
                a.firstName = text(login);
                a.email = text(r.Field(cEmail));
                a.userId = rowUserId;
            } else if (login.isNull()) {
                a.firstName = QStringLiteral("Deleted");   // the author's user row is gone
                a.lastName = QStringLiteral("User");
            } else {
                a.firstName = showRealNames ? text(r.Field(cFirstName)) : login.toString();
                a.lastName = text(r.Field(cLastName));
                a.email = text(r.Field(cEmail));
                a.userId = rowUserId;
            }
            // Entered under the row's user id even when the user is gone, because the nodes know
            // their author by that id only.
            fresh.addAuthor(rowUserId, a);
        }
        authors.reset();
    }
    // Each message gets its author's entry, in message order.
    for (quint32 s = 0; s < fresh.slotCount(); ++s) {
        const qint32 rowUserId = fresh.node(s).rowUserId;
        quint32 author = fresh.findAuthor(rowUserId);
        if (author == CMessageTree::None) {
            // An author who was not there for the second statement (the
            // user row went in between): shown like a removed user.
            CMessageTree::Author gone;
            gone.firstName = noLogin ? QString() : QStringLiteral("Deleted");
            gone.lastName = noLogin ? QString() : QStringLiteral("User");
            // The new entry is in the index too, so the next message of the same user finds it and
            // no second one is made.
            author = fresh.addAuthor(rowUserId, gone);
        }
        fresh.setAuthor(s, author);
    }

    // Linking runs after every message is in, so that a reply whose
    // parent has a higher id (moved there by an earlier deletion) is
    // linked too. Replies stay in id order under their parent. A link
    // that would close a loop (broken data) leaves the reply unlinked.
    for (quint32 s = 0; s < fresh.slotCount(); ++s) {
        const CMessageTree::Node& n = fresh.node(s);
        if (n.parentMsgId == 0) {
            fresh.appendTopic(s);
            continue;
        }
        const quint32 p = fresh.slotOf(n.parentMsgId);
        if (p == CMessageTree::None)
            continue;   // parent not in this conference: reachable by id only
        // A message without replies can only be its own parent, so the climb is needed just when
        // it has some. If 5 names 7 as its parent and 7 names 5, then 5 is linked under 7 first;
        // for 7 the climb from 5 reaches 7, and 7 stays unlinked.
        if (n.firstChild != CMessageTree::None ? fresh.isAncestorOrSelf(s, p) : p == s)
            continue;
        fresh.appendChild(p, s);
    }
    fresh.squeeze();
    fresh.setLoaded(true);
    return true;
}

// Starts or joins worker loads for the conferences that are not loaded yet. True means that `done`
// runs once they have ended, whether they succeeded or not. False means that nothing is awaited
// and `done` is not called, so the caller has to go on by itself.
bool CForum::LoadInBackground(const std::vector<std::shared_ptr<CForum>>& forums, std::function<void()> done)
{
    if (!QCoreApplication::instance() || !oDatabase || oDatabase->isODBC || !oDatabase->readConnections())
        return false;
    // `done` runs once the last of the loads it waits for has ended.
    auto left = std::make_shared<int>(0);
    // The loop below counts the loads. With one conference loaded already, one being loaded and
    // one started here, the count is 2 and the second call runs `done`.
    auto one = [left, done = std::move(done)] {
        if (--*left == 0)
            done();
    };
    for (const std::shared_ptr<CForum>& forum : forums) {
        if (!forum || forum->msgsLoaded)
            continue;
        // A load that is under way is shared, so two requests at the same time read the messages
        // once.
        if (!forum->m_treeLoad) {
            auto load = std::make_shared<TreeLoad>();
            if (!startTreeLoad(forum, load))
                continue;   // its page's own load reports what failed
            // Set only after a successful start; otherwise later requests would wait for a load
            // that never ends.
            forum->m_treeLoad = load;
        }
        forum->m_treeLoad->waiters.push_back(one);
        ++*left;
    }
    return *left > 0;
}

// Starts one try of a worker load. The completion below calls it again with the same `load`, so
// those who wait stay on its list. False means that no worker was started.
bool CForum::startTreeLoad(const std::shared_ptr<CForum>& forum, const std::shared_ptr<TreeLoad>& load)
{
    const std::shared_ptr<ReadConnections> readers = oDatabase ? oDatabase->readConnections() : nullptr;
    try {
        const CBoard& board = forum->ownBoard();
        load->showRealNames = board.showRealNames;
        load->authMode = board.authMode;
    } catch (const RuntimeError&) {
        return false;
    }
    // Taken before the worker reads: if it is the same once the tree is
    // back, this program changed no row the tree is read from in between,
    // and what the worker read (all three statements) is what it would
    // read now.
    const quint64 mark = TreeWrites::count();
    const bool noLogin = load->authMode == 2;
    LoadStatements statements;
    try {
        statements = loadStatements(false, noLogin, forum->forumId);
    } catch (const RuntimeError&) {
        return false;
    }
    // Asked after the steps that can fail, so that nothing is reserved for a load that does not
    // start.
    if (!readers || !readers->reserve())
        return false;
    ++load->tries;
    const bool showRealNames = load->showRealNames;
    // The result may come back after the conference is gone, so only a weak pointer goes along.
    // The worker gets copies and the shared read connections, not the conference.
    std::weak_ptr<CForum> weak = forum;
    Async::run(
        QCoreApplication::instance(),
        [readers, statements, showRealNames, noLogin]() -> std::shared_ptr<CMessageTree> {
            // A failed read is not reported from here: the page that waits
            // loads the tree itself, and that load reports it.
            const TreeReader reader{
                [readers](const QString& sql, const QVariantList& params) {
                    SqlFailure failure;
                    return readers->query(sql, params, &failure);
                },
                [readers](const QString& sql, const QVariantList& params, const SqlConnection::RowHandler& onRow) {
                    SqlFailure failure;
                    return readers->eachRow(sql, params, onRow, &failure);
                }};
            auto tree = std::make_shared<CMessageTree>();
            if (!buildTree(*tree, statements, showRealNames, noLogin, reader))
                return nullptr;
            return tree;
        },
        [weak, load, mark](Async::Outcome<std::shared_ptr<CMessageTree>> outcome) {
            const std::shared_ptr<CForum> forum = weak.lock();
            // Gone, replaced by another load, or loaded meanwhile by a page
            // of its own: what this load read is not wanted.
            if (!forum || forum->m_treeLoad != load || forum->msgsLoaded) {
                if (forum && forum->m_treeLoad == load)
                    forum->m_treeLoad.reset();
                // The waiters are called in this case too, or the count in LoadInBackground would
                // never reach 0.
                endTreeLoad(load);
                return;
            }
            const bool read = outcome.ok() && *outcome.value;
            bool same = false;
            try {
                const CBoard& board = forum->ownBoard();
                // The names in the tree depend on these two settings, so a change of them spoils
                // the result even when no row changed.
                same = TreeWrites::count() == mark && board.showRealNames == load->showRealNames
                    && board.authMode == load->authMode;
            } catch (const RuntimeError&) {
            }
            if (read && same) {
                *forum->m_tree = std::move(**outcome.value);
                forum->msgsLoaded = true;
            } else if (read && load->tries < BackgroundLoadTries && startTreeLoad(forum, load)) {
                return;   // something was written while it was read: read again
            }
            // Cleared before the waiters run: one that asks for a load again would otherwise join
            // this ended one, and nobody would call it back.
            forum->m_treeLoad.reset();
            endTreeLoad(load);
        });
    return true;
}

void CForum::endTreeLoad(const std::shared_ptr<TreeLoad>& load)
{
    std::vector<std::function<void()>> waiters;
    waiters.swap(load->waiters);
    for (const auto& waiter : waiters)
        waiter();
}

void CForum::RefreshAttachments(qint32 msgId)
{
    try {
        RecordsetPtr files = db().Query(QStringLiteral("ListAttachments"), msgId);
        if (!files)
            throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The attachments of the message cannot be read"));
        // The number is taken from the rows and not counted up or down, so repeated calls do no
        // harm. When the rows cannot be read, the old number stays.
        m_tree->setAttachments(msgId, files->RecordCount());
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: RefreshAttachments"), e);
    }
}

// Enters a message whose row is already saved into the loaded tree. The tests of row, conference,
// parent and repeated id come before the first change, so a refused message leaves the tree as it
// was.
void CForum::AddMsg(qint32 msgId, bool viaEmail)
{
    try {
        CMessageTree& t = *m_tree;
        if (!t.loaded())
            throw RuntimeError(ErrNo::SubscriptRange, QStringLiteral("Subscript out of range (the message tree is not loaded)"));
        const CBoard& b = ownBoard();
        const bool noLogin = b.authMode == 2;
        RecordsetPtr rs = db().Query(noLogin ? QStringLiteral("GetMsgByIdVerbose2") : QStringLiteral("GetMsgByIdVerbose"), msgId);
        if (!rs || rs->eof())
            return;
        const CRecordset& r = *rs;
        if (r.Field(QStringLiteral("ForumId")).toInt() != forumId)
            throw RuntimeError(ErrNo::InvalidCall,
                               QStringLiteral("Invalid procedure call or argument (message %1 belongs to another conference)").arg(msgId));

        CMessageTree::Entry e;
        e.msgId = msgId;
        e.rowUserId = r.Field(QStringLiteral("UserId")).toInt();
        e.parentMsgId = r.Field(QStringLiteral("ParentMsgId")).toInt();
        e.postDate = CMessageTree::wallMs(r.Field(QStringLiteral("PostDate")));
        e.subject = text(r.Field(QStringLiteral("Subject"))).toUtf8();
        e.anonymous = flag(r.Field(QStringLiteral("Anonymous")));
        // The row says whether the message is approved: the saving side
        // wrote it from the conference's rule (and a message by mail may
        // wait even in a conference that verifies automatically).
        e.verified = flag(r.Field(QStringLiteral("Verified")));
        e.viaEmail = viaEmail;
        e.timesRead = 0;
        if (RecordsetPtr files = db().Query(QStringLiteral("ListAttachments"), msgId))
            e.attachments = files->RecordCount();

        CMessageTree::Author a;
        a.userId = e.rowUserId;
        a.email = text(r.Field(QStringLiteral("Email")));
        if (noLogin) {
            a.firstName = text(r.Field(QStringLiteral("Name")));
        } else {
            a.firstName = b.showRealNames ? text(r.Field(QStringLiteral("FirstName"))) : text(r.Field(QStringLiteral("Name")));
            a.lastName = text(r.Field(QStringLiteral("LastName")));
        }

        // An unknown parent throws here, whereas buildTree lets such a message in unlinked.
        const quint32 parent = e.parentMsgId == 0 ? CMessageTree::None : t.require(e.parentMsgId);
        if (t.slotOf(msgId) != CMessageTree::None)
            throw RuntimeError(ErrNo::DuplicateKey,
                               QStringLiteral("This key is already associated with an element of this collection"));
        // Messages of one author share an author entry; a changed name or
        // address since the load gets a new one.
        e.author = t.findAuthor(e.rowUserId);
        // The index now leads to the new entry, while older messages of this author keep the name
        // they have until the next load.
        if (e.author == CMessageTree::None || !(t.authorAt(e.author) == a))
            e.author = t.addAuthor(e.rowUserId, a);
        const quint32 slot = t.add(e);
        if (parent == CMessageTree::None)
            t.appendTopic(slot);
        else
            t.appendChild(parent, slot);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: AddMsg"), e);
    }
}

// Copies a message to the archive ahead of its deletion. True means that the deletion may go on:
// the copy was made, was there already, or there is no text to keep. `made` is set only when this
// call wrote the row, so DeleteMsg knows whether to take it back.
bool CForum::ArchiveMsg(const CMessage& msg, qint32 rowUserId, bool* made)
{
    try {
        const QString body = msg.body();
        if (body.isEmpty())
            return true;   // no text, nothing to keep
        CDatabase& d = db();
        const QString table = d.archiveTable();
        RecordsetPtr seen = d.ArchiveRecordset(QStringLiteral("SELECT COUNT(*) FROM ") + table + QStringLiteral(" WHERE MsgId = ?"),
                                               {msg.msgId});
        // Null means that the archive could not be read. A missing ARCHIVE.DB gets a log line of
        // its own, other causes go through the catch below; both stop the deletion.
        if (!seen) {
            if (!d.isODBC && !QFileInfo(d.archiveFile()).isFile()) {
                LogError(QStringLiteral("CForum: ArchiveMsg: ARCHIVE.DB missing!"),
                         RuntimeError(ErrNo::DbFileNotFound, QStringLiteral("Could not find file 'ARCHIVE.DB'")));
                return false;
            }
            throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The archive cannot be opened"));
        }
        // Ids are never reused: a copy under this id is the one an earlier,
        // interrupted deletion of this message made.
        if (seen->Field(0).toLongLong() > 0)
            return true;
        const int rc = d.ArchiveExecute(
            QStringLiteral("INSERT INTO ") + table
                + QStringLiteral(" (MsgId, ForumId, UserId, ParentMsgId, Subject, PostDate, DeletedDate, Verified, TimesRead,"
                                 " Anonymous, Body) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {msg.msgId, msg.forumId, rowUserId, msg.parentMsgId, msg.subject, msg.postDate, QDateTime::currentDateTime(),
             msg.verified ? 1 : 0, msg.timesRead, msg.anonymous ? 1 : 0, body});
        if (rc != 0)
            throw RuntimeError(rc, QStringLiteral("The message could not be copied to the archive"));
        if (made)
            *made = true;
        return true;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: ArchiveMsg"), e);
    }
    return false;
}

// Deletes one message and keeps its replies. The order is archive copy, new parents worked out,
// rows in one transaction, then the tree, then the files. A failure up to the commit leaves the
// tree and the files untouched, and a copy made by this call is taken out of the archive.
bool CForum::DeleteMsg(qint32 msgId)
{
    CMessageTree& t = *m_tree;
    quint32 slot = CMessageTree::None;
    std::shared_ptr<CMessage> msg;
    try {
        slot = t.require(msgId);
        msg = message(msgId);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: DeleteMsg"), e);
        return false;
    }
    // The text is kept before anything goes; without the copy nothing is deleted.
    bool archived = false;
    if (!ArchiveMsg(*msg, t.node(slot).rowUserId, &archived))
        return false;

    try {
        CDatabase& d = db();
        const CMessageTree::Node n = t.node(slot);
        // Collected before anything is relinked, because detach() clears the next links that this
        // loop follows.
        std::vector<quint32> kids;
        for (quint32 c = n.firstChild; c != CMessageTree::None; c = t.node(c).next)
            kids.push_back(c);

        // The new parent of every reply: a reply's replies move up to its
        // parent; a topic's first reply becomes the topic and takes the others.
        std::vector<std::pair<quint32, qint32>> moves;   // slot, new parent id
        // Deleting topic 10 with replies 11, 12 and 13 gives 11 the parent 0 and the other two the
        // parent 11. Deleting reply 20 below 10 gives its replies the parent 10.
        if (!kids.empty()) {
            if (n.parentMsgId != 0) {
                for (quint32 c : kids)
                    moves.emplace_back(c, n.parentMsgId);
            } else {
                moves.emplace_back(kids[0], 0);
                for (size_t i = 1; i < kids.size(); ++i)
                    moves.emplace_back(kids[i], t.node(kids[0]).msgId);
            }
        }

        RecordsetPtr files = d.Query(QStringLiteral("ListAttachments"), msgId);
        if (!files)
            throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The attachments of the message cannot be read"));
        QStringList locations;
        for (; !files->eof(); files->MoveNext())
            locations << text(files->Field(QStringLiteral("Location")));

        // The rows change together or not at all.
        TransactionGuard transaction(d);
        // The first error number is kept and the later statements are skipped. The throw below
        // then leaves the scope without a commit, and the guard rolls back.
        int rc = 0;
        for (const auto& [c, parentId] : moves)
            if (rc == 0)
                rc = d.Execute(QStringLiteral("UPDATE Messages SET ParentMsgId = ? WHERE MsgID = ?"), {parentId, t.node(c).msgId});
        if (rc == 0)
            rc = d.Execute(QStringLiteral("DELETE FROM MessageAttachment WHERE MsgID = ?"), {msgId});
        if (rc == 0)
            rc = d.Execute(QStringLiteral("DELETE FROM Messages WHERE MsgID = ?"), {msgId});
        // Inside a guard of the caller this one has not begun: active() is false, and the caller's
        // commit decides.
        if (rc == 0 && transaction.active() && !transaction.commit())
            rc = ErrNo::DbTransaction;
        if (rc != 0)
            throw RuntimeError(rc, QStringLiteral("The message could not be deleted"));

        // The tree follows the rows.
        if (kids.empty()) {
            t.detach(slot);
        } else if (n.parentMsgId != 0) {
            const quint32 parent = n.parent;   // None for a reply linked nowhere: its replies stay so too
            t.detach(slot);
            for (quint32 c : kids) {
                t.detach(c);
                t.setParentMsgId(c, n.parentMsgId);
                if (parent != CMessageTree::None)
                    t.appendChild(parent, c);
            }
        } else {
            const quint32 first = kids[0];
            t.detach(first);
            t.setParentMsgId(first, 0);
            if (t.isTopic(slot)) {
                // The first reply takes over the old topic's place in the list; it was detached
                // before, as replaceTopic() needs it linked nowhere.
                t.replaceTopic(slot, first);
            } else {
                t.detach(slot);
                t.appendTopic(first);
            }
            for (size_t i = 1; i < kids.size(); ++i) {
                t.detach(kids[i]);
                t.setParentMsgId(kids[i], t.node(first).msgId);
                t.appendChild(first, kids[i]);
            }
        }
        // The branches above have unlinked the message already, and a second call is harmless;
        // kill() needs it that way.
        t.detach(slot);
        t.kill(slot);

        // Files go only after the commit, since a rollback brings back rows but not files. A
        // refused location is logged and no file is touched for it.
        for (const QString& location : locations) {
            const QString path = AttachmentFilePath(location);
            if (path.isEmpty())
                WriteErrorLog(QStringLiteral("CForum: DeleteMsg: attachment file name refused: ") + LogFormat::OneLine(location));
            else if (QFileInfo::exists(path))
                QFile::remove(path);
        }
        CMessage::DeleteBodyFile(forumId, msgId);
        return true;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: DeleteMsg"), e);
    }
    // The message stays: the copy this call made would otherwise show in the
    // archive, and putting it back would make a second message.
    if (archived) {
        CDatabase& d = db();
        d.ArchiveExecute(QStringLiteral("DELETE FROM ") + d.archiveTable() + QStringLiteral(" WHERE MsgId = ?"), {msgId});
    }
    return false;
}

// ---------------------------------------------------------------------------
// CForum: navigation. Each step follows the links of the tree; nested steps
// report their own failures and hand 0 to their caller.

qint32 CForum::FirstMsg(qint32 msgId)
{
    try {
        const CMessageTree& t = *m_tree;
        quint32 s = t.require(msgId);
        while (t.node(s).parentMsgId != 0) {
            const quint32 up = t.node(s).parent;
            if (up == CMessageTree::None)
                throw notCached(t.node(s).parentMsgId);   // a reply linked nowhere has no thread
            s = up;
        }
        return t.node(s).msgId;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: FirstMsg"), e);
    }
    return 0;
}

// The last message in reading order, verified or not; a caller that minds has to test it, as
// PreviousMsg does.
qint32 CForum::LastMsg(qint32 msgId)
{
    try {
        const CMessageTree& t = *m_tree;
        return t.node(t.lastDescendant(t.require(msgId))).msgId;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: LastMsg"), e);
    }
    return 0;
}

// Passes over unverified topics. An id that is unknown or not a topic gives 0 without a log entry,
// so the result of a failed FirstMsg can be handed in.
qint32 CForum::TopicAfter(qint32 topicId)
{
    const CMessageTree& t = *m_tree;
    const quint32 s = t.slotOf(topicId);
    if (s == CMessageTree::None || !t.isTopic(s))
        return 0;
    for (quint32 x = t.node(s).next; x != CMessageTree::None; x = t.node(x).next)
        if (t.isVerified(x))
            return t.node(x).msgId;
    return 0;
}

qint32 CForum::TopicBefore(qint32 topicId)
{
    const CMessageTree& t = *m_tree;
    const quint32 s = t.slotOf(topicId);
    if (s == CMessageTree::None || !t.isTopic(s))
        return 0;
    for (quint32 x = t.node(s).prev; x != CMessageTree::None; x = t.node(x).prev)
        if (t.isVerified(x))
            return t.node(x).msgId;
    return 0;
}

qint32 CForum::NextTopic(qint32 msgId)
{
    try {
        const qint32 topic = FirstMsg(msgId);
        const qint32 r = TopicAfter(topic);
        return r == topic ? 0 : r;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: NextTopic"), e);
    }
    return 0;
}

qint32 CForum::PreviousTopic(qint32 msgId)
{
    try {
        return TopicBefore(FirstMsg(msgId));
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: PreviousTopic"), e);
    }
    return 0;
}

// Finds what follows `childId`, a reply of `parentId`. In topic 1 with replies 2 and 4, and 3
// below 2, all verified: 3 has no later sibling, so the search climbs to 2 and finds 4; after 4
// the thread ends and the next verified topic is the answer.
qint32 CForum::MsgAfter(qint32 parentId, qint32 childId)
{
    try {
        const CMessageTree& t = *m_tree;
        for (;;) {
            // The climb has passed the topic, which has no parent; NextMsg takes the 0 as a sign
            // to try the next topic.
            if (parentId == 0)
                return 0;
            const quint32 p = t.require(parentId);
            const quint32 q = t.slotOf(childId);
            if (q == CMessageTree::None || t.node(q).parent != p)
                return 0;   // not among the parent's replies
            if (t.isVerified(q)) {
                if (t.node(q).next != CMessageTree::None)
                    return t.node(t.node(q).next).msgId;   // the next sibling, verified or not
                if (t.node(p).parentMsgId == 0)
                    return TopicAfter(parentId);
            }
            // After the last reply, or after an unverified one (whose later
            // siblings are skipped): what follows the parent.
            childId = parentId;
            parentId = t.node(p).parentMsgId;
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: MsgAfter"), e);
    }
    return 0;
}

// Mirror of MsgAfter. In the same thread, 4 has the sibling 2 before it, whose last descendant 3
// is the answer; 3 has no sibling before it, so its parent 2 is.
qint32 CForum::MsgBefore(qint32 parentId, qint32 childId)
{
    try {
        const CMessageTree& t = *m_tree;
        for (;;) {
            if (parentId == 0)
                return 0;
            const quint32 p = t.require(parentId);
            const quint32 q = t.slotOf(childId);
            if (q == CMessageTree::None || t.node(q).parent != p)
                return 0;
            const quint32 before = t.node(q).prev;
            if (before == CMessageTree::None) {
                // A first reply is preceded by its parent. An unverified parent is skipped, and
                // the search goes on from its place.
                if (t.isVerified(p))
                    return parentId;
                childId = parentId;
                parentId = t.node(p).parentMsgId;
                continue;
            }
            const quint32 last = t.lastDescendant(before);
            if (t.isVerified(last))
                return t.node(last).msgId;
            // An unverified last descendant becomes the new starting point, so the loop keeps
            // moving toward the start of the thread.
            childId = t.node(last).msgId;
            parentId = t.node(last).parentMsgId;
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: MsgBefore"), e);
    }
    return 0;
}

qint32 CForum::NextMsg(qint32 msgId)
{
    try {
        const CMessageTree& t = *m_tree;
        quint32 s = t.require(msgId);
        // The first verified reply; when every reply is unverified, what
        // follows the last of them.
        while (t.node(s).firstChild != CMessageTree::None) {
            for (quint32 c = t.node(s).firstChild; c != CMessageTree::None; c = t.node(c).next)
                if (t.isVerified(c))
                    return t.node(c).msgId;
            // Goes on from the last unverified reply and looks at its replies in turn, so a
            // verified message below an unverified one is still found.
            s = t.node(s).lastChild;
        }
        const qint32 m = t.node(s).msgId;
        if (t.node(s).parentMsgId != 0) {
            const qint32 r = MsgAfter(t.node(s).parentMsgId, m);
            if (r != 0)
                return r;
        }
        const qint32 r = NextTopic(m);
        return r == m ? 0 : r;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: NextMsg"), e);
    }
    return 0;
}

qint32 CForum::PreviousMsg(qint32 msgId)
{
    try {
        const CMessageTree& t = *m_tree;
        const quint32 s = t.require(msgId);
        qint32 r = 0;
        if (t.node(s).parentMsgId != 0) {
            r = MsgBefore(t.node(s).parentMsgId, msgId);
        } else if (const qint32 topic = TopicBefore(msgId); topic != 0) {
            // The last message of the previous topic, when it is verified.
            const qint32 last = LastMsg(topic);
            // If that last message is unverified the answer is 0; no earlier message of that topic
            // is tried.
            const quint32 ls = t.slotOf(last);
            r = ls != CMessageTree::None && t.isVerified(ls) ? last : 0;
        }
        return r == msgId ? 0 : r;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: PreviousMsg"), e);
    }
    return 0;
}

// Adds the messages below `parentId` to positionCount and puts the count reached at `target` into
// positionFound. It goes on from the values it finds, so Position() has to set both first.
void CForum::PositionSearch(qint32 parentId, qint32 target, bool ModPlus)
{
    try {
        CMessageTree& t = *m_tree;
        const quint32 root = t.require(parentId);
        if (t.isTopic(root)) {
            // A whole thread: counted from its numbering. Every reply counts
            // with ModPlus; without, the verified ones. A target that was not
            // counted itself gets the count reached at its place.
            const CMessageTree::ThreadOrder& order = t.threadOrder(root);
            const qint32 replies = qint32(order.members.size()) - 1;
            const qint32 base = positionCount;
            // With counted = 1, 2, 2, 3 and a count of 1 before, the total is 1 + 3 - 1 = 3
            // without ModPlus and 1 + 3 = 4 with it.
            positionCount += ModPlus ? replies : order.counted.back() - 1;
            // threadPos may be left over from an earlier numbering or belong to another thread, so
            // it is used only when that place holds this very slot. For the last reply of the
            // example it gives 1 + 3 - 1 = 3, which is message 3 of 3.
            const quint32 s = t.slotOf(target);
            if (s != CMessageTree::None && s != root && t.node(s).threadPos < order.members.size()
                && order.members[t.node(s).threadPos] == s)
                positionFound = base + (ModPlus ? qint32(t.node(s).threadPos) : order.counted[t.node(s).threadPos] - 1);
            return;
        }
        // A root that is no topic has no numbering, so its replies are walked one by one and
        // counted by the same rules.
        for (quint32 s = t.nextInSubtree(root, root); s != CMessageTree::None; s = t.nextInSubtree(root, s)) {
            if (ModPlus || t.isVerified(s))
                ++positionCount;
            if (t.node(s).msgId == target)
                positionFound = positionCount;
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: PositionSearch"), e);
    }
}

std::array<qint32, 2> CForum::Position(qint32 msgId, bool ModPlus)
{
    try {
        positionCount = 1;   // the topic counts, verified or not
        positionFound = 0;
        PositionSearch(FirstMsg(msgId), msgId, ModPlus);
        // PositionSearch does not look for the topic itself, so it ends here as number 1. After a
        // failed FirstMsg the total stays 1 as well.
        if (positionFound == 0)
            positionFound = 1;
        return {positionFound, positionCount};
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CForum: Position"), e);
    }
    return {1, 1};
}
