#include "Templates.h"
#include "CGI.h"
#include "CGIFramework.h"
#include "Macros.h"
#include "common/FileStamp.h"
#include "common/fs/FolderWatch.h"
#include "common/Paths.h"
#include "common/RuntimeError.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/User.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>
#include <sys/stat.h>
#include <time.h>

TemplateScriptRunner RunTemplateScripts = nullptr;

namespace {

const QString StartMarker = QStringLiteral("<!-- Start HTML here");

RuntimeError noObject()
{
    return RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
}

// The template name as path elements below a template folder; empty when
// the name is empty or would leave the folder.
QStringList nameElements(const QString& name)
{
    const QString path = Paths::fromWindows(name);
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return {};
    QStringList elements;
    for (const QString& e : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (e == QLatin1String(".."))
            return {};
        if (e != QLatin1String("."))
            elements << e;
    }
    return elements;
}

// The entries of a folder, sorted by name. Template lookups list the same
// few folders on every request (the global one, when a board has no folder
// of its own), so a listing is kept while the folder's change time and
// modification time stay the same. A listing taken while the folder changed
// in the last seconds is not kept: a change within the same clock tick
// would leave the times as they were.
QStringList folderEntries(const QString& folder)
{
    struct Listing {
        FileStamp stamp;
        QStringList entries;
    };
    static QHash<QString, Listing> cache;
    const auto list = [&] {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    };
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0) {
        cache.remove(folder);
        return list();
    }
    // A folder's size says nothing of its entries; its times do.
    FileStamp stamp = FileStamp::of(st);
    stamp.size = 0;
    const auto it = cache.constFind(folder);
    if (it != cache.cend() && it->stamp == stamp)
        return it->entries;
    QStringList entries = list();
    if (stamp.settled()) {
        if (cache.size() > 256)
            cache.clear();
        cache.insert(folder, Listing{stamp, entries});
    } else {
        cache.remove(folder);
    }
    return entries;
}

// What a path names, symbolic links followed.
enum class Kind { Missing,
                  File,
                  Folder,
                  Other };

Kind kindOf(const QString& path, struct stat* out = nullptr)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return Kind::Missing;
    if (out)
        *out = st;
    return S_ISREG(st.st_mode) ? Kind::File : S_ISDIR(st.st_mode) ? Kind::Folder
                                                                  : Kind::Other;
}

// The folders a template lookup went through, with their stamps. Entries
// made, removed or renamed in a folder change its times, so while every
// folder keeps its stamp the lookup would find what it found before.
struct LookupTrace {
    struct Folder {
        QByteArray path;
        FileStamp stamp;
    };
    std::vector<Folder> folders;
    bool keep = true;   // false once a folder changed in the last seconds

    // Notes `path`, a folder that `st` describes.
    void add(const QString& path, const struct stat& st)
    {
        FileStamp stamp = FileStamp::of(st);
        stamp.size = 0;   // a folder's size says nothing of its entries
        keep = keep && stamp.settled();
        QByteArray encoded = QFile::encodeName(path);
        for (const Folder& f : folders)
            if (f.path == encoded)
                return;
        folders.push_back({std::move(encoded), stamp});
    }
    // Notes the folder `path` (stat'ed now); a folder that is gone makes
    // the lookup one not to keep.
    void addFolder(const QString& path)
    {
        struct stat st {};
        if (kindOf(path, &st) == Kind::Folder)
            add(path, st);
        else
            keep = false;
    }
    // Whether every folder still has its stamp.
    bool unchanged() const
    {
        for (const Folder& f : folders) {
            struct stat st {};
            if (::stat(f.path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
                return false;
            FileStamp stamp = FileStamp::of(st);
            stamp.size = 0;
            if (!(stamp == f.stamp))
                return false;
        }
        return true;
    }
};

// The template folders' changes as the kernel tells them. An answer last
// found unchanged on the disk at the watch's current generation is used
// again without a stat: nothing in its folders changed since.
FolderWatch& templateWatch()
{
    static FolderWatch watch;
    return watch;
}

// Checks an answer that depends on `folders` against the disk with `fresh`
// (its stats). Nothing when it changed; else the generation to note with it:
// one at which every folder was watched before the check, or 0 when one is
// not (the next use checks the disk again).
template <typename Fresh>
std::optional<quint64> checkOnDisk(const std::vector<QByteArray>& folders, const Fresh& fresh)
{
    FolderWatch& w = templateWatch();
    w.generation();   // lets go of the watches of folders that are gone
    bool watched = !folders.empty();
    for (const QByteArray& f : folders)
        watched = w.watch(f) && watched;
    const quint64 at = w.generation();
    if (!fresh())
        return std::nullopt;
    for (const QByteArray& f : folders)
        watched = watched && w.watching(f);
    return watched ? at : 0;
}

// Whether an answer noted at `checkedAt` still holds without a look at the
// disk.
bool stillAsChecked(quint64 checkedAt)
{
    return checkedAt != 0 && templateWatch().generation() == checkedAt;
}

// The entry of `folder` named `element`: the exact name when it exists,
// else the first entry whose name differs only in letter case; "" when
// there is none. `kind` is what the entry is; a folder found is noted in
// `trace` (whose folders include `folder` already).
QString entryIgnoringCase(const QString& folder, const QString& element, Kind* kind, LookupTrace& trace,
                          bool exactIsMissing = false)
{
    const QString exact = folder + QLatin1Char('/') + element;
    struct stat st {};
    *kind = exactIsMissing ? Kind::Missing : kindOf(exact, &st);
    if (*kind != Kind::Missing) {
        if (*kind == Kind::Folder)
            trace.add(exact, st);
        return exact;
    }
    const QStringList entries = folderEntries(folder);
    for (const QString& entry : entries)
        if (entry.compare(element, Qt::CaseInsensitive) == 0) {
            const QString found = folder + QLatin1Char('/') + entry;
            *kind = kindOf(found, &st);
            if (*kind == Kind::Folder)
                trace.add(found, st);
            return found;
        }
    return QString();
}

// The folder itself when it exists, else the folder whose last element
// differs only in letter case (board folders are named by the alias as the
// administrator typed it); "" when there is none.
QString existingFolder(QString folder, LookupTrace& trace)
{
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    if (folder.isEmpty())
        return QString();
    struct stat st {};
    const Kind own = kindOf(folder, &st);
    if (own == Kind::Folder) {
        trace.add(folder, st);
        return folder;
    }
    const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0) {
        trace.keep = false;
        return QString();
    }
    // Whether the folder exists under another case shows in its parent.
    const QString parent = folder.left(slash);
    trace.addFolder(parent);
    if (own != Kind::Missing)
        return QString();
    Kind kind = Kind::Missing;
    const QString found = entryIgnoringCase(parent, folder.mid(slash + 1), &kind, trace, true);
    return !found.isEmpty() && kind == Kind::Folder ? found : QString();
}

// The existing file `elements` names below `folder`, each element matched
// ignoring letter case; "" when there is none.
QString findTemplate(const QString& folder, const QStringList& elements, LookupTrace& trace)
{
    QString path = existingFolder(folder, trace);
    if (path.isEmpty() || elements.isEmpty())
        return QString();
    for (int i = 0; i < elements.size(); ++i) {
        Kind kind = Kind::Missing;
        path = entryIgnoringCase(path, elements.at(i), &kind, trace);
        if (path.isEmpty())
            return QString();
        if (kind != (i + 1 < elements.size() ? Kind::Folder : Kind::File))
            return QString();
    }
    // A file reached through a symbolic link may change kind while its
    // folder stays as it was.
    if (QFileInfo(path).isSymLink())
        trace.keep = false;
    return path;
}

QString globalTemplateFolder()
{
    return Paths::installRoot() + QStringLiteral("/HTML/");
}

QString folderWithSlash(const QString& folder)
{
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

// Deletes every opening and closing marker of a frame block, keeping its
// content.
void dropMarkers(QString& text, const QString& open, const QString& close)
{
    if (IndexOfIgnoringCase(text, open) >= 0) {
        ReplaceStr(text, open, QString());
        ReplaceStr(text, close, QString());
    }
}

// The text between `open` and the first `close` after it, starting `skip`
// characters after `open`; "" when either is missing.
QString between(const QString& text, const QString& open, const QString& close, int skip)
{
    const qsizetype start = IndexOfIgnoringCase(text, open, 0);
    if (start < 0)
        return QString();
    const qsizetype end = IndexOfIgnoringCase(text, close, start + open.size());
    if (end < 0)
        return QString();
    qsizetype from = start + open.size();
    if (skip == SkipLineBreak) {
        // CR LF, LF or CR: templates are written with either.
        if (from < end && text.at(from) == QLatin1Char('\r'))
            ++from;
        if (from < end && text.at(from) == QLatin1Char('\n'))
            ++from;
    } else {
        from += qMax(0, skip);
    }
    return from < end ? text.mid(from, end - from) : QString();
}

// The template `name` names for the folder `htmlDir`: its own copy, else the
// global one; "" when there is neither. Pages look up the same few names on
// every request, so an answer is kept while the folders it went through
// keep their stamps: one stat of each instead of a walk.
QString lookUpTemplate(const QString& htmlDir, const QString& name)
{
    struct Answer {
        LookupTrace trace;
        QString path;
        quint64 checkedAt = 0;   // see stillAsChecked
    };
    static QHash<QString, Answer> cache;
    const QString global = globalTemplateFolder();
    const QString key = htmlDir + QChar(0) + global + QChar(0) + name;
    const auto it = cache.find(key);
    if (it != cache.end()) {
        if (stillAsChecked(it->checkedAt))
            return it->path;
        std::vector<QByteArray> folders;
        for (const LookupTrace::Folder& f : it->trace.folders)
            folders.push_back(f.path);
        if (const std::optional<quint64> at = checkOnDisk(folders, [&] { return it->trace.unchanged(); })) {
            it->checkedAt = *at;
            return it->path;
        }
        cache.erase(it);
    }
    LookupTrace trace;
    QString found;
    const QStringList elements = nameElements(name);
    if (elements.isEmpty())
        return found;   // nothing on disk decides it
    for (const QString& folder : {htmlDir, global}) {
        found = findTemplate(folder, elements, trace);
        if (!found.isEmpty())
            break;
    }
    if (trace.keep && !trace.folders.empty()) {
        if (cache.size() > 256)
            cache.clear();
        cache.insert(key, Answer{std::move(trace), found});
    }
    return found;
}

}   // namespace

// ---- finding and sending templates ----

QString GetHTMLFile(CGI& cgi, const QString& name, bool reportMissing)
{
    try {
        const QString found = lookUpTemplate(cgi.htmlDir, name);
        if (!found.isEmpty())
            return found;
        if (reportMissing) {
            const QString folder = cgi.htmlDir.isEmpty() ? globalTemplateFolder() : folderWithSlash(cgi.htmlDir);
            SendFileMissing(cgi, folder + Paths::fromWindows(name));
        }
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("GetHTMLFile"), e);
    }
    return QString();
}

namespace {

// Which role blocks a text holds.
struct RoleBlocks {
    bool admin = false;
    bool manager = false;
    bool moderator = false;

    static RoleBlocks of(const QString& text)
    {
        return {IndexOfIgnoringCase(text, u"<admin>") >= 0, IndexOfIgnoringCase(text, u"<manager>") >= 0,
                IndexOfIgnoringCase(text, u"<moderator>") >= 0};
    }
};

// A template's text with its role blocks cut for one set of rights.
struct RoleCut {
    QString text;
    bool changed = false;   // the cut changed the text
};

// A template's text with its frame blocks settled for one kind of layout,
// and its role cuts as readers asked for them (by which of the three cuts
// their rights call for).
struct FramedText {
    QString text;
    RoleBlocks roles;
    bool scripts;   // whether it holds a "<px-script" block
    std::array<std::optional<RoleCut>, 8> cuts = {};
};

FramedText framedText(QString text, bool framesOn)
{
    // A frame block takes the line break after its closing marker with it.
    if (framesOn)
        CutBlocks(text, QStringLiteral("<framesoff>"), QStringLiteral("</framesoff>"), 2);
    else
        dropMarkers(text, QStringLiteral("<framesoff>"), QStringLiteral("</framesoff>"));
    if (!framesOn)
        CutBlocks(text, QStringLiteral("<frameson>"), QStringLiteral("</frameson>"), 2);
    else
        dropMarkers(text, QStringLiteral("<frameson>"), QStringLiteral("</frameson>"));
    const RoleBlocks roles = RoleBlocks::of(text);
    const bool scripts = IndexOfIgnoringCase(text, u"<px-script") >= 0;
    return {std::move(text), roles, scripts};
}

// The decoded text of a template file, and its two framed forms once asked
// for. Pages read the same few templates on every request, so the entry is
// kept while the file's identity, size and times stay the same; a text read
// within seconds of a change is not kept, since a change in the same clock
// tick would leave the times as they were.
struct TemplateEntry {
    FileStamp stamp;
    QString text;
    std::optional<FramedText> framed[2];
    // A file of its own name only (no link to it or from it): its folder's
    // watch tells every change of it.
    bool watchable = false;
    quint64 checkedAt = 0;   // see stillAsChecked
};

// The cached entry of `path`, or `scratch` filled for a file that changed
// in the last seconds.
TemplateEntry& templateEntry(const QString& path, TemplateEntry& scratch)
{
    static QHash<QString, TemplateEntry> cache;
    const auto it = cache.find(path);
    if (it != cache.end() && it->watchable && stillAsChecked(it->checkedAt))
        return *it;
    const QByteArray encoded = QFile::encodeName(path);
    const qsizetype slash = encoded.lastIndexOf('/');
    const std::vector<QByteArray> folder = {slash > 0 ? encoded.left(slash) : QByteArray("/")};
    struct stat st {};
    const std::optional<quint64> at = checkOnDisk(folder, [&] { return ::stat(encoded.constData(), &st) == 0 && S_ISREG(st.st_mode); });
    if (!at) {
        cache.remove(path);
        throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("File not found"));
    }
    const FileStamp stamp = FileStamp::of(st);
    if (it != cache.end() && it->stamp == stamp) {
        it->checkedAt = it->watchable ? *at : 0;
        return *it;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Path/File access error"));
    TemplateEntry entry{stamp, QString::fromUtf8(file.readAll()), {}};
    struct stat link {};
    entry.watchable = st.st_nlink == 1 && ::lstat(encoded.constData(), &link) == 0 && S_ISREG(link.st_mode);
    if (!stamp.settled()) {
        cache.remove(path);
        scratch = std::move(entry);
        return scratch;
    }
    if (cache.size() > 256)
        cache.clear();
    return *cache.insert(path, std::move(entry));
}

// Cuts the role blocks the user may not see; `blocks` tells which the text
// holds. A cut may join two pieces into a marker, so after one the text is
// looked at again.
void cutRoleBlocks(CGI& cgi, QString& text, const RoleBlocks& blocks)
{
    const auto user = [&cgi]() -> const CUser& {
        if (!cgi.currentUser)
            throw noObject();
        return *cgi.currentUser;
    };
    bool cut = false;
    const auto holds = [&](bool known, QStringView marker) {
        return cut ? IndexOfIgnoringCase(text, marker) >= 0 : known;
    };
    const auto cutBlocks = [&](const QString& open, const QString& close) {
        const qsizetype before = text.size();
        CutBlocks(text, open, close);
        cut = cut || text.size() != before;
    };
    if (holds(blocks.admin, u"<admin>") && !user().isSysAdmin)
        cutBlocks(QStringLiteral("<admin>"), QStringLiteral("</admin>"));
    if (holds(blocks.manager, u"<manager>") && (!user().isManager || user().isSysAdmin))
        cutBlocks(QStringLiteral("<manager>"), QStringLiteral("</manager>"));
    if (holds(blocks.moderator, u"<moderator>") && (user().isSysAdmin || user().isManager || !user().IsModerator()))
        cutBlocks(QStringLiteral("<moderator>"), QStringLiteral("</moderator>"));
}

// The framed text with the role blocks cut that the user may not see: the
// same for every user whose rights call for the same cuts, so kept per set
// of cuts with the text.
const RoleCut& roleCut(CGI& cgi, FramedText& framed)
{
    thread_local RoleCut uncut;
    const RoleBlocks& b = framed.roles;
    if (!b.admin && !b.manager && !b.moderator) {
        uncut = RoleCut{framed.text, false};
        return uncut;
    }
    if (!cgi.currentUser)
        throw noObject();
    const CUser& user = *cgi.currentUser;
    const unsigned which = (user.isSysAdmin ? 0u : 1u) | (!user.isManager || user.isSysAdmin ? 2u : 0u)
        | (user.isSysAdmin || user.isManager || !user.IsModerator() ? 4u : 0u);
    std::optional<RoleCut>& kept = framed.cuts[which];
    if (!kept) {
        QString text = framed.text;
        cutRoleBlocks(cgi, text, b);
        const bool changed = !text.isSharedWith(framed.text);
        kept = RoleCut{std::move(text), changed};
    }
    return *kept;
}

}   // namespace

QString ReadFile(CGI& cgi, const QString& path)
{
    try {
        if (path.isEmpty())
            throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("File not found"));
        TemplateEntry scratch;
        TemplateEntry& entry = templateEntry(path, scratch);

        if (!cgi.currentUser)
            throw noObject();
        const bool framesOn = cgi.currentUser->layout > 0;
        std::optional<FramedText>& framed = entry.framed[framesOn ? 1 : 0];
        if (!framed)
            framed = framedText(entry.text, framesOn);
        const RoleCut& cut = roleCut(cgi, *framed);
        QString text = cut.text;

        // A text without script blocks goes to no host (a cut may have
        // joined one, so a text that was cut always goes).
        if (RunTemplateScripts && (framed->scripts || cut.changed))
            RunTemplateScripts(cgi, text);
        return text;
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("ReadFile"), e);
    }
    return QString();
}

void Macros_Roles(CGI& cgi, QString& text)
{
    cutRoleBlocks(cgi, text, RoleBlocks::of(text));
}

void SendFile(CGI& cgi, const QString& path, const QString& find, const std::optional<QString>& replacement)
{
    try {
        if (path.isEmpty())
            return;
        if (!QFileInfo(path).isFile()) {
            SendFileMissing(cgi, path);
            return;
        }
        TemplateValues values;
        if (replacement)
            values.emplace_back(find, *replacement);
        cgi.SendLine(FillTemplate(cgi, ReadFile(cgi, path), values));
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("SendFile"), e);
    }
}

namespace {

// While the macros run, a marker stands as two characters of the private use
// area: SlotMark and the marker's number after SlotBase. A SlotMark the
// template itself holds stands as SlotMark, LiteralSlot.
constexpr char16_t SlotMark = 0xE000;
constexpr char16_t LiteralSlot = 0xE001;
constexpr char16_t SlotBase = 0xE002;

QString slot(char16_t code)
{
    const QChar pair[2] = {QChar(SlotMark), QChar(code)};
    return QString(pair, 2);
}

// Whether every marker is a plain tag: ASCII, "<" first and ">" last and
// neither in between. Two places of a text that hold such tags are the same
// place or apart, so one pass that looks up each "<...>" of the text finds
// what a chain of ReplaceStr, marker after marker, would.
bool allPlainTags(const QStringList& markers)
{
    for (const QString& m : markers) {
        if (m.size() < 2 || m.front() != QLatin1Char('<') || m.back() != QLatin1Char('>'))
            return false;
        for (qsizetype i = 1; i + 1 < m.size(); ++i) {
            const char16_t c = m.at(i).unicode();
            if (c >= 0x80 || c == u'<' || c == u'>')
                return false;
        }
    }
    return true;
}

// Puts each marker's slot in place of every "<...>" of the text that is one
// of `markers` (all plain tags), letter case ignored as IndexOfIgnoringCase
// ignores it; of two equal markers the first wins, as in the chain. The
// text is copied only when something is replaced.
void slotPlainTags(QString& text, const QStringList& markers)
{
    QHash<QString, int> byName;   // the marker in ASCII lower case
    byName.reserve(markers.size());
    qsizetype shortest = std::numeric_limits<qsizetype>::max();
    qsizetype longest = 0;
    for (qsizetype i = 0; i < markers.size(); ++i) {
        const QString& m = markers.at(i);
        const QString name = m.toLower();   // ASCII: folds exactly A-Z
        if (!byName.contains(name))
            byName.insert(name, int(i));
        shortest = std::min(shortest, m.size());
        longest = std::max(longest, m.size());
    }
    const auto lookUp = [&](QStringView span, QString& key) -> int {
        key.resize(span.size());
        char16_t* k = reinterpret_cast<char16_t*>(key.data());
        bool ascii = true;
        for (qsizetype i = 0; i < span.size(); ++i) {
            const char16_t c = span[i].unicode();
            ascii = ascii && c < 0x80;
            k[i] = c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
        }
        if (ascii)
            return byName.value(key, -1);
        // A character outside ASCII may still fold to a letter of a marker
        // (the Kelvin sign to "k"): Qt decides, as the chain's search does.
        for (qsizetype i = 0; i < markers.size(); ++i)
            if (markers.at(i).size() == span.size() && span.compare(markers.at(i), Qt::CaseInsensitive) == 0)
                return int(i);
        return -1;
    };
    const QStringView view(text);
    const qsizetype size = view.size();
    QString out;
    QString key;
    qsizetype copied = 0;
    for (qsizetype open = view.indexOf(u'<'); open >= 0;) {
        qsizetype close = open + 1;
        while (close < size && view[close] != u'>' && view[close] != u'<')
            ++close;
        if (close == size)
            break;
        if (view[close] == u'<') {
            open = close;
            continue;
        }
        const qsizetype length = close + 1 - open;
        const int found = length >= shortest && length <= longest ? lookUp(view.mid(open, length), key) : -1;
        if (found >= 0) {
            if (out.isNull())
                out.reserve(size);
            out.append(view.mid(copied, open - copied));
            out.append(slot(char16_t(SlotBase + found)));
            copied = close + 1;
        }
        open = view.indexOf(u'<', close + 1);
    }
    if (copied == 0)
        return;
    out.append(view.mid(copied));
    text = std::move(out);
}

// The text with a slot in place of each marker and of each SlotMark of its
// own.
QString withSlots(const QString& rowText, const QStringList& markers)
{
    QString text = rowText;
    const QString mark = QString(QChar(SlotMark));
    if (text.contains(mark))
        text.replace(mark, slot(LiteralSlot));
    if (allPlainTags(markers)) {
        slotPlainTags(text, markers);
    } else {
        for (qsizetype i = 0; i < markers.size(); ++i)
            ReplaceStr(text, markers.at(i), slot(char16_t(SlotBase + i)));
    }
    return text;
}

// A template text with its markers found (withSlots), and what the first
// half of Macros made of it under the settings it was made with.
struct Prepared {
    QString slotted;
    MacroInputs settings;   // MacroSettings of `half`; not valid while there is none
    MacroFirstHalf half;
    // `half.text` split at its slots and at its macro tags, when that could
    // be done exactly as the second half of Macros finds the tags
    // (`byTags`); a slot below -1 stands for the tag tagNames[-2 - slot].
    bool byTags = false;
    std::vector<QString> pieces;
    std::vector<int> slotAfter;
    QStringList tagNames;
};

// Splits a text with slots into the pieces between them and the slot that
// follows each piece.
void split(const QString& text, std::vector<QString>& pieces, std::vector<int>& slotAfter)
{
    const QString mark = QString(QChar(SlotMark));
    qsizetype from = 0;
    for (qsizetype at = text.indexOf(mark); at >= 0 && at + 1 < text.size(); at = text.indexOf(mark, from)) {
        pieces.push_back(text.mid(from, at - from));
        const char16_t code = text.at(at + 1).unicode();
        slotAfter.push_back(code == LiteralSlot ? -1 : int(code - SlotBase));
        from = at + 2;
    }
    pieces.push_back(text.mid(from));
}

// Splits the first half's text at its slots and at its macro tags, each
// "<PX-" (any letter case) up to the next ">" as the second half takes
// them. False when that cannot be exact: a tag without its ">", or a slot
// cut by a tag.
bool splitByTags(Prepared& p)
{
    static const QString opener = QStringLiteral("<PX-");
    const QString& text = p.half.text;
    const QStringView view(text);
    p.pieces.clear();
    p.slotAfter.clear();
    p.tagNames.clear();
    p.pieces.emplace_back();
    // The text from `from` to `to`, which holds no tag, onto the pieces.
    const auto put = [&](qsizetype from, qsizetype to) {
        for (qsizetype at = view.indexOf(QChar(SlotMark), from); at >= 0 && at < to; at = view.indexOf(QChar(SlotMark), from)) {
            if (at + 1 >= to)
                return false;
            p.pieces.back() += view.mid(from, at - from);
            const char16_t code = view.at(at + 1).unicode();
            p.slotAfter.push_back(code == LiteralSlot ? -1 : int(code - SlotBase));
            p.pieces.emplace_back();
            from = at + 2;
        }
        p.pieces.back() += view.mid(from, to - from);
        return true;
    };
    qsizetype from = 0;
    for (qsizetype start = IndexOfIgnoringCase(text, opener, 0); start >= 0; start = IndexOfIgnoringCase(text, opener, from)) {
        const qsizetype end = text.indexOf(QLatin1Char('>'), start + opener.size());
        if (end < 0)
            return false;
        const QStringView name = view.mid(start + opener.size(), end - start - opener.size());
        if (name.contains(QChar(SlotMark)) || !put(from, start))
            return false;
        p.tagNames << name.toString().toUpper();
        p.slotAfter.push_back(-2 - int(p.tagNames.size() - 1));
        p.pieces.emplace_back();
        from = end + 1;
    }
    return put(from, text.size());
}

std::shared_ptr<Prepared> preparedOf(QString slotted)
{
    auto p = std::make_shared<Prepared>();
    p->slotted = std::move(slotted);
    return p;
}

// withSlots, remembered: pages fill the same few templates with the same
// markers request after request. The key is the whole text and every
// marker (each after its length, so that no two lists make one key); a
// full store is emptied, which bounds it to MostKept texts of at most
// MostKeptChars characters. An entry is shared: a macro that fills a
// template of its own may empty the store while a caller holds one.
std::shared_ptr<Prepared> keptWithSlots(const QString& rowText, const QStringList& markers)
{
    constexpr qsizetype MostKeptChars = 32 * 1024;
    constexpr qsizetype MostKept = 64;
    if (rowText.size() > MostKeptChars)
        return preparedOf(withSlots(rowText, markers));
    // A page passes the text it was given from a store of its own, the same
    // text object request after request: the last few are found by that
    // object (held here, so that its address is not another text's) and
    // the markers, without a key of the whole text.
    struct Recent {
        QString text;
        QStringList markers;
        std::shared_ptr<Prepared> prepared;
    };
    constexpr size_t MostRecent = 8;
    thread_local std::array<Recent, MostRecent> recent;
    thread_local size_t nextRecent = 0;
    for (const Recent& r : recent)
        if (r.prepared && r.text.isSharedWith(rowText) && r.text.constData() == rowText.constData()
            && r.text.size() == rowText.size() && r.markers == markers)
            return r.prepared;
    const auto remember = [&rowText, &markers](const std::shared_ptr<Prepared>& prepared) {
        if (rowText.isDetached() || rowText.isEmpty())
            return;   // held by nobody else: nothing to find it by
        recent[nextRecent++ % MostRecent] = Recent{rowText, markers, prepared};
    };
    thread_local QHash<QString, std::shared_ptr<Prepared>> kept;
    qsizetype size = rowText.size() + 2;
    for (const QString& m : markers)
        size += m.size() + 2;
    QString key;
    key.reserve(size);
    const auto putLength = [&key](qsizetype n) {
        key += QChar(char16_t(n & 0xFFFF));
        key += QChar(char16_t((n >> 16) & 0xFFFF));
    };
    for (const QString& m : markers) {
        putLength(m.size());
        key += m;
    }
    putLength(-1);
    key += rowText;
    if (const auto it = kept.constFind(key); it != kept.cend()) {
        remember(it.value());
        return it.value();
    }
    auto prepared = preparedOf(withSlots(rowText, markers));
    if (kept.size() >= MostKept)
        kept.clear();
    kept.insert(std::move(key), prepared);
    remember(prepared);
    return prepared;
}

}   // namespace

TemplateRow::TemplateRow(CGI& cgi, const QString& rowText, const QStringList& markers)
{
    const std::shared_ptr<Prepared> p = keptWithSlots(rowText, markers);
    // The first half of the macros is kept with the text while the settings
    // it read stay the same, and so are the places of its macro tags: a
    // request then only finds the tags' values.
    const MacroInputs settings = MacroSettings(cgi);
    if (settings.valid && p->settings != settings) {
        p->settings = MacroInputs{};
        if (std::optional<MacroFirstHalf> half = MacrosFirstHalf(cgi, p->slotted)) {
            p->half = std::move(*half);
            p->byTags = splitByTags(*p);
            p->settings = settings;
        }
    }
    if (settings.valid && p->settings == settings) {
        // The blocks of boards without login and of the guest are cut from
        // the whole text: a guest's page with tags (whose values could make
        // a block) goes the whole way, as does a board without login.
        const bool whole = cgi.authMode == 2 || (cgi.isGuest && (p->half.hasMacroTags || p->half.hasGuestBlocks));
        if (!whole && p->byTags) {
            try {
                macroValues_.reserve(size_t(p->tagNames.size()));
                for (const QString& name : p->tagNames)
                    macroValues_.push_back(MacroTagValue(cgi, name));
                pieces_ = p->pieces;
                slots_ = p->slotAfter;
                return;
            } catch (const RuntimeError& e) {
                // As Macros fails: reported, and the text as it came.
                macroValues_.clear();
                cgi.ReportPageError(QStringLiteral("Macros"), e);
                split(p->slotted, pieces_, slots_);
                return;
            }
        }
        QString text = p->slotted;
        MacrosSecondHalf(cgi, text, p->half);
        split(text, pieces_, slots_);
        return;
    }
    QString text = p->slotted;
    Macros(cgi, text);
    split(text, pieces_, slots_);
}

bool TemplateRow::isEmpty() const
{
    for (const QString& piece : pieces_)
        if (!piece.isEmpty())
            return false;
    for (const int slot : slots_)
        if (slot >= -1 || !macroValues_[size_t(-2 - slot)].isEmpty())
            return false;
    return true;
}

QString TemplateRow::fill(const QStringList& values) const
{
    QString out;
    fillInto(out, values);
    return out;
}

void TemplateRow::fillInto(QString& out, const QStringList& values) const
{
    static const QChar slotMark(SlotMark);
    const auto slotText = [&](size_t i) -> QStringView {
        const int slot = slots_[i];
        if (slot < -1)
            return macroValues_[size_t(-2 - slot)];
        if (slot < 0)
            return QStringView(&slotMark, 1);
        return slot < values.size() ? QStringView(values.at(slot)) : QStringView();
    };
    // The row's length first, then its parts copied into place: `out` grows
    // once at most, and no part goes through an append of its own.
    qsizetype size = pieces_.back().size();
    for (size_t i = 0; i < slots_.size(); ++i)
        size += pieces_[i].size() + slotText(i).size();
    const qsizetype at = out.size();
    if (out.capacity() < at + size)
        out.reserve(std::max(at + size, 2 * out.capacity()));
    out.resize(at + size);
    QChar* write = out.data() + at;
    const auto put = [&write](QStringView part) {
        if (!part.isEmpty())
            std::memcpy(static_cast<void*>(write), part.data(), size_t(part.size()) * sizeof(QChar));
        write += part.size();
    };
    for (size_t i = 0; i < slots_.size(); ++i) {
        put(pieces_[i]);
        put(slotText(i));
    }
    put(pieces_.back());
}

QString FillTemplate(CGI& cgi, const QString& text, const TemplateValues& values)
{
    QStringList markers;
    QStringList filled;
    markers.reserve(qsizetype(values.size()));
    filled.reserve(qsizetype(values.size()));
    for (const auto& [marker, value] : values) {
        markers << marker;
        filled << value;
    }
    return TemplateRow(cgi, text, markers).fill(filled);
}

QString ReplacePathPlaceholders(QString& text, const QString& scriptName)
{
    const auto replace = [&text](const QString& placeholder, const QString& setting) {
        if (setting.toUpper() != placeholder)
            ReplaceStr(text, placeholder, setting);
    };
    replace(QStringLiteral("$PRLX.EXE"), scriptName);
    replace(QStringLiteral("/PARLORIX/"), ScriptPath);
    replace(QStringLiteral("/PXIMAGES/"), ImagePath);
    return text;
}

QString FixPath(CGI& cgi, QString& text)
{
    if (text.isEmpty())
        return text;
    const QString original = text;
    try {
        return ReplacePathPlaceholders(text, cgi.scriptName);
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("FixPath"), e);
        text = original;
        return text;
    }
}

void SendFileMissing(CGI& cgi, const QString& path)
{
    QString line = QStringLiteral("ERROR: ") + path + QStringLiteral(" missing!");
    cgi.LogActivity(line);
    cgi.SendHeader();
    const QString admin = HtmlEscape(cgi.serverAdmin);
    cgi.SendLine(QStringLiteral("<HTML><HEAD><TITLE>ERROR: File Not Found</TITLE></HEAD><BODY BGCOLOR=#FFFFFF>"));
    cgi.SendLine(QStringLiteral("<font face=\"Verdana,Arial,Helv\" size=-1><b>ERROR: File missing: ") + HtmlEscape(Paths::withoutMachinePaths(path))
                 + QStringLiteral(".</b></font>"));
    cgi.SendLine(QStringLiteral("<p>"));
    cgi.SendLine(QStringLiteral("<font face=\"Verdana,Arial,Helv\" size=-1>Please alert the Webmaster, <a href=\"mailto:")
                 + admin + QStringLiteral("\">") + admin + QStringLiteral("</a>, of this problem.</font>"));
    cgi.SendLine(QStringLiteral("</BODY></HTML>"));
}

// ---- block rules ----

void CutBlocks(QString& text, const QString& open, const QString& close, int trailing)
{
    if (open.isEmpty() || close.isEmpty())
        return;
    qsizetype from = 0;
    for (;;) {
        const qsizetype start = IndexOfIgnoringCase(text, open, from);
        if (start < 0)
            return;
        const qsizetype end = IndexOfIgnoringCase(text, close, start + open.size());
        if (end < 0)
            return;
        const qsizetype stop = qMin(text.size(), end + close.size() + qMax(0, trailing));
        text.remove(start, stop - start);
        // The cut may join two pieces into a new opening marker.
        from = qMax<qsizetype>(0, start - open.size() + 1);
    }
}

// ---- page toolkit ----

TemplateParts SplitTemplate(const QString& text, int from)
{
    const qsizetype at = IndexOfIgnoringCase(text, StartMarker, qMax(0, from - 1));
    if (at < 0)
        return {text, QString()};
    return {text.left(at), text.mid(at)};
}

QString NamedBlock(const QString& head, const QString& name, int skip)
{
    if (name.isEmpty())
        return QString();
    return between(head, QLatin1Char('<') + name + QLatin1Char('>'), QStringLiteral("</") + name + QLatin1Char('>'),
                   skip);
}

TemplateParts SplitAtHtml(const QString& text)
{
    const qsizetype at = IndexOfIgnoringCase(text, u"<html", 0);
    if (at < 0)
        return {text, QString()};
    return {text.left(at), text.mid(at)};
}

QString MessageBlock(const QString& blocks, int number)
{
    const QString n = QString::number(number);
    return between(blocks, QLatin1Char('<') + n + QLatin1Char('>'), QStringLiteral("</") + n + QLatin1Char('>'), 0);
}

QString TakeLoopRow(QString& text)
{
    const QString open = QStringLiteral("<LOOP>");
    const QString close = QStringLiteral("</LOOP>");
    const qsizetype start = IndexOfIgnoringCase(text, open, 0);
    if (start < 0)
        return QString();
    const qsizetype end = IndexOfIgnoringCase(text, close, start + open.size());
    if (end < 0)
        return QString();
    const QString row = text.mid(start + open.size(), end - start - open.size());
    text.replace(start, end + close.size() - start, QStringLiteral("<REPLACE>"));
    return row;
}

void Refuse(CGI& cgi)
{
    SendNoResponse(cgi);
}
