#pragma once
#include "ChatLines.h"
#include "Message.h"
#include "Recordset.h"
#include "common/KeyedCollection.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

class CBoard;
class CUser;

// The message tree of one conference, kept compact so that a conference of
// 100,000 messages costs about a hundred bytes a message: one fixed-size
// node per message in a vector (its slot), a hash from message id to slot,
// subjects as UTF-8 in one pool and author names shared per author.
//
// Topics and the replies of each message are doubly linked lists through
// the nodes (prev/next), so that appending, removing and stepping to a
// neighbour cost the same whatever the size of the conference. A deleted
// message leaves a dead slot behind until the next load.
class CMessageTree {
public:
    static constexpr quint32 None = 0xFFFFFFFFu;
    static constexpr qint64 NullDate = std::numeric_limits<qint64>::min();
    enum Flag : quint8 {
        Verified = 1,
        Anonymous = 2,
        ViaEmail = 4,
        Alive = 8,    // the slot holds a cached message
        Topic = 16,   // linked in the topic list
    };
    struct Node {
        qint64 postDate;   // local wall-clock milliseconds (see wallMs); NullDate when unknown
        qint32 msgId;
        qint32 parentMsgId;   // as cached; 0 for a topic
        qint32 rowUserId;     // Messages.UserID, kept even when the author's row is gone
        qint32 timesRead;
        quint32 parent;   // slot of the parent while linked as its reply
        quint32 firstChild, lastChild;
        quint32 prev, next;    // neighbours among the parent's replies, or among the topics
        quint32 author;        // index into the author table
        quint32 subjectPos;    // UTF-8 bytes in the subject pool
        quint16 subjectLen;    // (longer subjects are cut at a character boundary)
        quint16 attachments;   // (saturates at 65535)
        quint32 threadPos;     // place in its thread, as of the thread's last numbering
        quint8 flags;
    };
    // A thread in thread order with a running count of what Position counts
    // without moderator rights: the topic, then every verified reply.
    struct ThreadOrder {
        quint64 generation = 0;
        std::vector<quint32> members;
        std::vector<qint32> counted;   // counted[i]: counted messages among members[0..i]
    };
    struct Author {
        QString firstName;
        QString lastName;
        QString email;
        qint32 userId = 0;   // 0 when the author's user row is gone
        bool operator==(const Author&) const = default;
    };
    // What a new node is made from.
    struct Entry {
        qint32 msgId = 0;
        qint32 parentMsgId = 0;
        qint32 rowUserId = 0;
        quint32 author = 0;           // from addAuthor/findAuthor
        qint64 postDate = NullDate;   // wallMs
        QByteArray subject;           // UTF-8
        bool verified = false;
        bool anonymous = false;
        bool viaEmail = false;
        qint32 attachments = 0;
        qint32 timesRead = 0;
    };
    // Dates are kept as the wall-clock time the database holds (local time
    // without a zone), which makes them cheap to store and compare.
    static qint64 wallMs(const QDateTime& dt);
    // The same from a stored date: text "yyyy-MM-dd HH:mm:ss[.zzz]" (a "T"
    // may stand for the blank) or a date and time value.
    static qint64 wallMs(const QVariant& stored);
    static qint64 wallMs(QByteArrayView storedUtf8);
    static QDateTime fromWallMs(qint64 ms);
    // The calendar day of a wall-clock time, without the local time's rules.
    static QDate dateOfWallMs(qint64 ms);
    // The month (1 to 12) and day of the month of that day (ms not
    // NullDate), computed without a QDate: the topic tree writes one for
    // every row it lists.
    struct MonthDay {
        int month;
        int day;
    };
    static MonthDay monthDayOfWallMs(qint64 ms);

    // Whether a load has run (the topic list exists, maybe empty).
    bool loaded() const { return m_loaded; }
    qint32 count() const { return m_count; }
    qint32 topicCount() const { return m_topicCount; }
    quint32 slotOf(qint32 msgId) const
    {
        const quint64 at = quint64(qint64(msgId) - m_denseBase);
        if (at < m_dense.size() && m_dense[at] != None)
            return m_dense[at];
        return m_index.isEmpty() ? None : m_index.value(msgId, None);
    }
    // The slot of a cached message; throws RuntimeError 5 when it is not cached.
    quint32 require(qint32 msgId) const;
    const Node& node(quint32 slot) const { return m_nodes[slot]; }
    quint32 slotCount() const { return quint32(m_nodes.size()); }
    bool isVerified(quint32 slot) const { return m_nodes[slot].flags & Verified; }
    bool isTopic(quint32 slot) const { return m_nodes[slot].flags & Topic; }
    bool isAlive(quint32 slot) const { return m_nodes[slot].flags & Alive; }
    quint32 firstTopic() const { return m_firstTopic; }
    quint32 lastTopic() const { return m_lastTopic; }
    QString subject(quint32 slot) const;
    // The subject's UTF-8 bytes as the pool holds them, valid until the tree changes.
    QByteArrayView subjectUtf8(quint32 slot) const
    {
        const Node& n = m_nodes[slot];
        return QByteArrayView(m_subjects.at(n.subjectPos), qsizetype(n.subjectLen));
    }
    const Author& author(quint32 slot) const { return m_authors[m_nodes[slot].author]; }
    const Author& authorAt(quint32 index) const { return m_authors[index]; }
    // The last message of the subtree of `slot` (following the last replies).
    quint32 lastDescendant(quint32 slot) const;
    // The next slot after `slot` in thread order inside the subtree of `root`
    // (parent before replies, replies oldest first); None at its end.
    quint32 nextInSubtree(quint32 root, quint32 slot) const;
    // Ids in topic order, and of the replies of a slot.
    std::vector<qint32> topicIds() const;
    std::vector<qint32> childIds(quint32 slot) const;
    // A record of the cached message in `slot`.
    void fill(quint32 slot, CMessage& msg) const;
    // Bytes held by the tree (vectors and pools by capacity, hash estimated).
    size_t memoryBytes() const;

    // Building and changing.
    void reserve(qsizetype messages);
    // Room for the ids from `first` to `last` (those of the messages about to
    // be added): looked up in a table by id when they lie close together.
    void reserveIds(qint32 first, qint32 last);
    void setLoaded(bool loaded) { m_loaded = loaded; }
    // Gives back the subject pool's room beyond its bytes (after a load).
    void squeeze() { m_subjects.squeeze(); }
    // A new cached message, not yet linked; throws RuntimeError 457 when
    // the id is cached already.
    quint32 add(const Entry& e);
    // The author entry last made for a row author id, or None. Messages of
    // one author share their entry.
    quint32 findAuthor(qint32 rowUserId) const { return m_authorIndex.value(rowUserId, None); }
    quint32 addAuthor(qint32 rowUserId, const Author& a);
    // Points the message in `slot` at an author entry.
    void setAuthor(quint32 slot, quint32 author);
    void appendTopic(quint32 slot);
    void appendChild(quint32 parentSlot, quint32 slot);
    // Takes the slot out of the list it is in (topics or its parent's replies).
    void detach(quint32 slot);
    // Puts `slot` into the topic list at the place of the topic `old`, which leaves it.
    void replaceTopic(quint32 old, quint32 slot);
    // Whether `ancestor` is `slot` or lies on its way up to the topic.
    bool isAncestorOrSelf(quint32 ancestor, quint32 slot) const;
    void setParentMsgId(quint32 slot, qint32 parentMsgId)
    {
        m_nodes[slot].parentMsgId = parentMsgId;
        touch();
    }
    // Drops a detached, childless message from the cache (its slot stays dead).
    void kill(quint32 slot);
    void setVerified(qint32 msgId);
    void addTimesRead(qint32 msgId);
    // The number of attachment rows of a cached message (saturating).
    void setAttachments(qint32 msgId, qint32 count);
    // The thread of the topic in `topicSlot`, numbered again when the tree
    // changed since it was last numbered, so that positions in a thread
    // cost a lookup rather than a walk of the thread.
    const ThreadOrder& threadOrder(quint32 topicSlot);
    // Cached messages (all, or only the verified ones) in `allCount`, and
    // as the result how many of them were posted after `since` (wallMs).
    // Counted from sorted post dates kept until the tree changes, so that
    // a page listing every conference does not walk every tree.
    qint32 countPostedAfter(qint64 since, bool verifiedOnly, qint32& allCount) const;

private:
    // Every change of the tree makes the thread numbering stale.
    void touch() { ++m_generation; }

    // The nodes by slot, in blocks of at most 4,096 (256 KB) rather than one
    // vector: adding never moves more than one block; the first block grows
    // by an eighth, so that a small conference stays small. Whole blocks of
    // a tree that goes (a load replaces it) are kept for the next load (up
    // to a limit): fresh memory costs a page fault per 4 KB on first touch,
    // which was a third of a large conference's load.
    class NodeStore {
    public:
        static constexpr quint32 BlockShift = 12;
        static constexpr quint32 BlockSize = 1u << BlockShift;
        NodeStore() = default;
        NodeStore(NodeStore&& other) noexcept;
        NodeStore& operator=(NodeStore&& other) noexcept;
        ~NodeStore();
        Node& operator[](quint32 slot) { return m_blocks[slot >> BlockShift][slot & (BlockSize - 1)]; }
        const Node& operator[](quint32 slot) const { return m_blocks[slot >> BlockShift][slot & (BlockSize - 1)]; }
        size_t size() const { return m_size; }
        size_t capacity() const;
        void reserve(size_t nodes);
        void push_back(const Node& n);

    private:
        void release();
        std::vector<std::vector<Node>> m_blocks;
        size_t m_size = 0;
    };

    // Subjects as UTF-8, one after the other, in blocks of 256 KB (the
    // first grows as needed, so that a small conference stays small); a
    // subject never spans two blocks. A position is the block's number
    // times the block size plus the place in the block. Whole blocks are
    // kept for the next load as the nodes' are.
    class SubjectPool {
    public:
        static constexpr quint32 BlockShift = 18;
        static constexpr quint32 BlockSize = 1u << BlockShift;
        SubjectPool() = default;
        SubjectPool(SubjectPool&& other) noexcept;
        SubjectPool& operator=(SubjectPool&& other) noexcept;
        ~SubjectPool();
        const char* at(quint32 pos) const { return m_blocks[pos >> BlockShift].data() + (pos & (BlockSize - 1)); }
        // Appends the bytes (at most 65,535) and returns their position.
        quint32 append(const char* data, quint32 bytes);
        void reserve(size_t bytes);
        // Gives back the room of the last block beyond its bytes.
        void squeeze();
        size_t capacity() const;

    private:
        void release();
        std::vector<std::vector<char>> m_blocks;
    };

    // Whether an id at `offset` past the dense table's base may widen the
    // table to take it (a few places past its end, the table staying dense).
    bool denseMayTake(qint64 offset) const;

    NodeStore m_nodes;
    // Message id to slot. Ids of one conference mostly come in one rising
    // run: where they lie close together (up to two ids for each message)
    // a table indexed by id minus the first id holds the slots (4 bytes an
    // id instead of a hash entry and its lookup); the hash holds the ids
    // outside the table. An id is in one of the two only.
    std::vector<quint32> m_dense;   // None where no message has the id
    qint64 m_denseBase = 0;
    QHash<qint32, quint32> m_index;
    SubjectPool m_subjects;
    std::vector<Author> m_authors;
    QHash<qint32, quint32> m_authorIndex;   // row author id -> newest author entry
    quint32 m_firstTopic = None;
    quint32 m_lastTopic = None;
    qint32 m_topicCount = 0;
    qint32 m_count = 0;
    bool m_loaded = false;
    quint64 m_generation = 1;
    QHash<quint32, ThreadOrder> m_threads;   // by topic slot
    struct PostDates {
        quint64 generation = 0;
        std::vector<qint64> all;        // sorted post dates of the cached messages
        std::vector<qint64> verified;   // the same of the verified ones
    };
    mutable PostDates m_postDates;
};

// One conference as the server holds it for the life of its board: its
// settings, the users admitted when it is private, its built-in chat lines,
// the name of its channel on the external chat server and its message tree.
// Ids are message ids; 0 means no message.
class CForum {
public:
    CForum();
    CForum(const CForum&) = delete;
    CForum& operator=(const CForum&) = delete;

    quint8 boardId = 0;
    qint32 forumId = 0;
    CChatRoom chat;                        // built-in chat lines, newest first
    std::vector<qint32> authorizedUsers;   // members of a private conference
    QString name;
    QString description;           // also the topic of the chat channel
    qint32 archiveThreshold = 0;   // messages kept before the oldest are archived; 0 no limit
    qint32 archiveDays = 0;        // age in days after which messages are archived; 0 no limit
    bool autoVerify = false;       // new messages count as verified at once
    bool moderated = false;        // the conference has moderators
    bool isPrivate = false;
    qint32 creatorId = 0;
    QString creatorName;   // "Deleted User" when the creator's row is gone
    QDateTime created;
    bool readOnly = false;
    bool spellChecking = false;
    bool activeLinks = false;
    bool activeImages = false;
    bool attachments = false;   // attachments are allowed
    qint32 attachmentFileLimit = 0;
    qint32 attachmentSizeLimit = 0;
    bool chatAllowed = false;
    bool chatActiveLinks = false;
    bool chatActiveImages = false;
    bool chatLogging = false;
    QDateTime lastPostDate;   // as of the last GetMsgCount
    QDateTime lastChatDate;
    quint8 chatSpotMode = 0;   // 0 off, 2 random, other values in turn
    QString chatSpotPath;
    qint32 chatSpotPos = 1;
    qint32 chatSpotFreq = 0;    // chat lines between two spots
    qint32 chatSpotCount = 0;   // chat lines since the last spot
    QString chatChannel;        // channel on the external chat server, without "#"
    bool msgsLoaded = false;    // the message tree has been loaded
    qint32 msgCount = 0;        // verified messages as of the last GetMsgCount
    QDateTime lastAccessed;     // last ConfirmLoad
    quint8 weight = 0;          // place in the board's order
    bool subscribe = false;
    QString listName;   // mailing-list name, never containing "."

    // ---- message store ----
    // Whether the thread of topics the user can see is not empty: true for
    // the privileged, else when a topic is verified or written by `userId`.
    bool CheckVerify(bool isManager, bool isSU, bool isMod, qint32 userId) const;
    // Adds a message whose row (and body file) was just written. The author
    // names follow the board's settings. A reply whose parent is not cached,
    // or a tree that was never loaded, is refused (reported).
    void AddMsg(qint32 msgId, bool viaEmail = false);
    // Loads the tree unless it is loaded; stamps lastAccessed.
    void ConfirmLoad();
    // The same with the instant (UTC) of a page that confirms many.
    void ConfirmLoad(const QDateTime& nowUtc);
    // Deletes a message: its text goes to the archive first (the deletion
    // stops when that fails), its replies move up to its parent (a topic's
    // first reply becomes the topic), its attachment rows and files and its
    // row and body file go. True when the message was deleted.
    bool DeleteMsg(qint32 msgId);
    void GetAuthorizedUsers();
    void GetMsgCount();
    // Counts the attachment rows of a cached message again: what an upload
    // changes in the tree, without reading the whole conference.
    void RefreshAttachments(qint32 msgId);
    // Rebuilds the tree from the database. Without `authMode`, the board's.
    void LoadMsgs(bool showRealNames);
    void LoadMsgs(bool showRealNames, quint8 authMode);
    // The statements a load runs (the count of the conference's messages,
    // the messages, then their authors) and their values.
    struct LoadStatements {
        QString count;
        QVariantList countParams;
        QString messages;
        QString authors;
        QVariantList params;
    };
    static LoadStatements loadStatements(bool odbc, bool noLogin, qint32 forumId);
    // Where a load reads: a statement whose rows are kept, and one whose
    // rows are handed on one at a time. The loop's reader reports its
    // failures; a worker's leaves that to the load the page then makes.
    struct TreeReader {
        std::function<RecordsetPtr(const QString& sql, const QVariantList& params)> open;
        std::function<bool(const QString& sql, const QVariantList& params, const std::function<void(const CRecordset&)>& onRow)>
            eachRow;
    };
    // Builds the tree of a load into `fresh` (empty); touches nothing else,
    // so it may run on a worker thread with a reader of its own. False when
    // a read failed.
    static bool buildTree(CMessageTree& fresh, const LoadStatements& statements, bool showRealNames, bool noLogin,
                          const TreeReader& reader);
    // Loads the trees of those of `forums` not loaded yet on worker threads,
    // through the embedded store's read connections, and puts each in place
    // on the loop if no row it is read from was changed meanwhile (see
    // TreeWrites; else it is read again, twice at most); a load asked for
    // while one of the same conference runs joins it. Then runs `done` on
    // the loop, whatever came of them: a tree still not loaded (a failed
    // read, or rows changed every time) is left to ConfirmLoad. False when
    // nothing was started (every tree loaded, an ODBC store, no event
    // loop): `done` is not run then.
    static bool LoadInBackground(const std::vector<std::shared_ptr<CForum>>& forums, std::function<void()> done);
    // Reads a load makes at most, when rows it is read from change meanwhile.
    static constexpr int BackgroundLoadTries = 3;
    void MakeModerated();
    bool MsgExists(qint32 msgId) const;
    // What Create sets: the conference's row as the board reads it.
    struct Settings {
        qint32 forumId = 0;
        quint8 boardId = 0;
        QString name;
        QString description;
        qint32 archiveThreshold = 0;
        qint32 archiveDays = 0;
        bool autoVerify = false;
        bool moderated = false;
        bool isPrivate = false;
        qint32 creatorId = 0;
        QString creatorName;
        QDateTime created;
        bool readOnly = false;
        QDateTime lastPostDate;
        quint8 chatSpotMode = 0;
        QString chatSpotPath;
        qint32 chatSpotFreq = 0;
        bool spellChecking = false;
        bool activeLinks = false;
        bool activeImages = false;
        bool attachments = false;
        qint32 attachmentFileLimit = 0;
        qint32 attachmentSizeLimit = 0;
        bool chatAllowed = false;
        bool chatActiveLinks = false;
        bool chatActiveImages = false;
        quint8 weight = 0;
        bool subscribe = false;
        bool chatLogging = false;
        QString listName;      // "." is dropped
        QString chatChannel;   // blank: the name without white space, at most 20 characters
    };
    // Takes the settings, forgets the loaded tree and the chat spot count,
    // then reads the members of a private conference.
    void Create(const Settings& s);
    // Takes the settings of a conference that stays loaded (its row read
    // again) and reads the members of a private conference, keeping what
    // lives only in memory: the chat lines, the loaded tree, the counts and
    // the chat spot's place.
    void Update(const Settings& s);
    // Cached messages the user sees (all for moderators, managers and system
    // administrators, else the verified ones) in `allCount`; the result is
    // how many of them were posted after `lastAccess`.
    qint32 NewCount(const QDateTime& lastAccess, qint32& allCount, const CUser& oUser) const;
    // The same with the last access as the message tree keeps dates (wallMs).
    qint32 NewCount(qint64 lastAccessWallMs, qint32& allCount, const CUser& oUser) const;

    // ---- navigation (unverified messages are skipped, whoever reads) ----
    qint32 NextMsg(qint32 msgId);
    qint32 LastMsg(qint32 msgId);
    qint32 PreviousMsg(qint32 msgId);
    qint32 NextTopic(qint32 msgId);
    qint32 PreviousTopic(qint32 msgId);
    // Chat channel on the external chat server, when the conference has one
    // and the chat server runs.
    void RegisterChannel(const QString& alias);
    void DropChannel();
    // {position of the message in its thread, messages counted in the
    // thread}; unverified replies count only with `ModPlus`.
    std::array<qint32, 2> Position(qint32 msgId, bool ModPlus);

    // ---- reading the tree ----
    // Whether a load has run (the topic list exists).
    bool topicsLoaded() const { return m_tree->loaded(); }
    // Ids of the topics, in list order (oldest first after a load).
    std::vector<qint32> topics() const { return m_tree->topicIds(); }
    // Number of cached messages.
    qint32 cachedCount() const { return m_tree->count(); }
    // A record of a cached message; null when it is not cached.
    std::shared_ptr<CMessage> message(qint32 msgId) const;
    // Ids of the direct replies of a cached message (empty when none or not cached).
    std::vector<qint32> children(qint32 msgId) const;
    // Ids of every cached message, oldest first.
    std::vector<qint32> messageIds() const;
    const CMessageTree& tree() const { return *m_tree; }

private:
    const CBoard& ownBoard() const;
    // Copies the message into the archive unless its body is empty or a
    // copy is there already; `made` tells whether this call wrote one.
    bool ArchiveMsg(const CMessage& msg, qint32 rowUserId, bool* made = nullptr);
    qint32 FirstMsg(qint32 msgId);
    void PositionSearch(qint32 parentId, qint32 target, bool ModPlus);
    qint32 MsgAfter(qint32 parentId, qint32 childId);
    qint32 MsgBefore(qint32 parentId, qint32 childId);
    qint32 TopicAfter(qint32 topicId);
    qint32 TopicBefore(qint32 topicId);

    // A load running on a worker thread and what waits for it.
    struct TreeLoad {
        std::vector<std::function<void()>> waiters;
        int tries = 0;
        bool showRealNames = false;
        quint8 authMode = 0;
    };
    // Reads the tree for `load` once more on a worker thread, with the
    // board's name settings of now; false when the store or the board
    // cannot (then nothing was started).
    static bool startTreeLoad(const std::shared_ptr<CForum>& forum, const std::shared_ptr<TreeLoad>& load);
    static void endTreeLoad(const std::shared_ptr<TreeLoad>& load);

    std::shared_ptr<CMessageTree> m_tree;
    std::shared_ptr<TreeLoad> m_treeLoad;
    qint32 positionCount = 0;
    qint32 positionFound = 0;
};
