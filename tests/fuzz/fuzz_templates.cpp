// Template texts: the block rules and page toolkit, the case-blind search
// they are built on, the template name lookup and the macro tags. The
// expansion runs for a request with a fresh (unknown) user and no catalogue
// or database, so tags that need them take the error path.
//
// Input: the template text; after a 0x01 byte, a needle for the search.
#include "FuzzSupport.h"
#include "common/Text.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/request/CGI.h"
#include "server/request/Macros.h"
#include "server/request/Templates.h"

#include <QFile>

namespace {

CParlorix catalog{CParlorix::Empty{}};

void searchAgreesWithQt(const QString& text, const QString& needle)
{
    for (qsizetype from : {qsizetype(0), qsizetype(1), text.size() / 2, text.size()})
        FUZZ_CHECK(IndexOfIgnoringCase(text, needle, from) == text.indexOf(needle, from, Qt::CaseInsensitive));
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::app();
    const QString root = fuzz::scratchRoot();
    QDir(root).mkpath(QStringLiteral("HTML/board/sub"));
    for (const char* name : {"HTML/TOPICS.HTML", "HTML/board/sub/Row.htm"}) {
        QFile f(root + QLatin1Char('/') + QLatin1String(name));
        if (f.open(QIODevice::WriteOnly))
            f.write("<html></html>");
    }
    auto board = std::make_shared<CBoard>();
    board->boardId = 1;
    board->alias = QStringLiteral("board");
    board->name = QStringLiteral("Board & Co");
    catalog.boards.add(QStringLiteral("1"), board);
    oCatalog = &catalog;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString input = fuzz::text(data, size);
    const qsizetype cut = input.indexOf(QChar(1));
    const QString text = cut < 0 ? input : input.left(cut);
    const QString needle = cut < 0 ? QString() : input.mid(cut + 1).left(80);
    const int small = size > 0 ? data[0] % 8 : 0;

    searchAgreesWithQt(text, needle);
    for (const char* fixed : {"<PX-", "</loop>", "<!-- Start HTML here", "sk", "\xc5\xbf"})
        searchAgreesWithQt(text, QString::fromUtf8(fixed));

    QString cut1 = text;
    CutBlocks(cut1, QStringLiteral("<noguest>"), QStringLiteral("</noguest>"), small);
    FUZZ_CHECK(cut1.size() <= text.size());
    if (!needle.isEmpty()) {
        QString cut2 = text;
        CutBlocks(cut2, needle, needle.left(small + 1), small);
        FUZZ_CHECK(cut2.size() <= text.size());
    }

    const TemplateParts parts = SplitTemplate(text, small);
    FUZZ_CHECK(parts.head + parts.page == text);
    (void)NamedBlock(parts.head, needle.isEmpty() ? QStringLiteral("LOOP") : needle, small);
    const TemplateParts html = SplitAtHtml(text);
    FUZZ_CHECK(html.head + html.page == text);
    (void)MessageBlock(html.head, small);
    QString loop = text;
    (void)TakeLoopRow(loop);

    QString placeholders = text;
    ReplacePathPlaceholders(placeholders, QStringLiteral("px.exe"));

    CGI cgi;
    cgi.htmlDir = fuzz::scratchRoot() + QStringLiteral("/HTML/board/");
    cgi.currentBoardId = 1;
    cgi.currentBoardAlias = QStringLiteral("board");
    // A name from a template or a request never finds a file outside the
    // template folders.
    const QString found = GetHTMLFile(cgi, needle.isEmpty() ? text.left(200) : needle);
    if (!found.isEmpty())
        FUZZ_CHECK(found.startsWith(fuzz::scratchRoot() + QStringLiteral("/HTML/")) && !found.contains(QStringLiteral("/../")));

    QString roles = text;
    Macros_Roles(cgi, roles);
    QString expanded = text;
    Macros(cgi, expanded);
    return 0;
}
