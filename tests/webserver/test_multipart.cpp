/*
 * Exercises the streaming multipart form parser and the urlencoded decoder with bodies built in
 * memory. The multipart tests feed bytes to a form, whole or in pieces, then look at its text
 * items, its uploads and the files on disk. They share a fixture whose temporary folder is new for
 * each test, and the checks on disk depend on when a form is destroyed, because its destructor
 * deletes files nobody took. The decoder test instead compares results with a simple reference
 * over pseudo-random input.
 */
#include "platform/webserver/MultipartReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace {

using pxweb::MultipartForm;

// The trailing CRLF belongs to the delimiter that must follow, so a body made of these parts is
// complete only once the caller appends the boundary with "--" on both sides.
QByteArray part(const QByteArray& boundary, const QByteArray& headers, const QByteArray& body)
{
    return "--" + boundary + "\r\n" + headers + "\r\n\r\n" + body + "\r\n";
}

// As 131 is odd, every run of 256 bytes holds each byte value once, so zeros, dashes and line
// breaks all occur; index 2, for example, gives 269 % 256 = 13, a carriage return.
QByteArray fileBytes(qsizetype n)
{
    QByteArray b(n, '\0');
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char((i * 131 + 7) % 256);
    return b;
}

// The marker text keeps a file that cannot be opened distinct from an empty one.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Stops at the first refusal, so later pieces never reach a form that has failed. The chunk must
// be above zero or the loop would not advance.
bool feedInChunks(MultipartForm& form, const QByteArray& body, qsizetype chunk)
{
    for (qsizetype at = 0; at < body.size(); at += chunk)
        if (!form.feed(body.constData() + at, qMin(chunk, body.size() - at)))
            return false;
    return true;
}

class MultipartFormTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The fixture does not create this folder; a form given the path has to.
    QString folder() const { return dir.filePath(QStringLiteral("work")); }
    // A folder that does not exist also lists as empty, so this suits checks made before anything
    // was stored.
    QStringList stored() const { return QDir(folder()).entryList(QDir::Files); }
};

// Whatever the size of the pieces the body arrives in (a delimiter, or a
// look-alike, cut anywhere), the parts come out the same.
TEST_F(MultipartFormTest, PartsComeOutTheSameHoweverTheBodyIsCut)
{
    const QByteArray boundary = "----b0undary";
    QByteArray content = fileBytes(200000);
    // The 15 bytes put in are the real 16-byte delimiter without its final "y", so the content
    // shrinks to 199999 bytes. The byte after them is 207, which breaks the match at the last
    // position, and everything held back as a possible delimiter must return to the file.
    content.replace(5000, 16, "\r\n------b0undar");   // a near-delimiter inside the data
    const QByteArray body = "preamble to ignore\r\n"
        + part(boundary, "Content-Disposition: form-data; name=\"title\"", "caf\xc3\xa9\r\nline two")
        + part(boundary, "Content-Disposition: form-data; name=\"file\"; filename=\"photo.JPG\"\r\nContent-Type: image/jpeg", content)
        + part(boundary, "Content-Disposition: form-data; name=\"empty\"", "")
        + "--" + boundary + "--\r\nepilogue";
    // Size 1 cuts at every position, 17 is one more than the delimiter's length, and the last size
    // delivers the body in a single call.
    for (qsizetype chunk : {qsizetype(1), qsizetype(3), qsizetype(17), qsizetype(4096), body.size()}) {
        SCOPED_TRACE(chunk);
        MultipartForm form(boundary, folder(), true);
        ASSERT_TRUE(feedInChunks(form, body, chunk));
        ASSERT_TRUE(form.complete());
        const QList<std::pair<QString, QString>> expected = {
            {QStringLiteral("title"), QStringLiteral("caf\u00e9\r\nline two")},
            {QStringLiteral("empty"), QString()},
        };
        EXPECT_EQ(form.items(), expected);
        ASSERT_EQ(form.uploads().size(), 1);
        const auto& up = form.uploads().first();
        EXPECT_EQ(up.field, QStringLiteral("file"));
        EXPECT_EQ(up.clientName, QStringLiteral("photo.JPG"));
        EXPECT_EQ(up.contentType, QStringLiteral("image/jpeg"));
        EXPECT_EQ(up.size, content.size());
        // The file must be read while the form is alive. Comparing inside EXPECT_TRUE keeps a
        // mismatch from printing both large arrays.
        EXPECT_TRUE(readAll(up.serverPath) == content);
    }
    // Each form removed the files it was not asked to hand on.
    EXPECT_TRUE(stored().isEmpty());
}

// Covers two outcomes that both end without a complete form: input that is accepted but stops
// early, and input that feed() refuses. The first case has already finished its file when the body
// ends, and that file must go too.
TEST_F(MultipartFormTest, RefusalsAndIncompleteBodiesLeaveNoFile)
{
    const QByteArray b = "xyz";
    const QByteArray filePart = part(b, "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"", "data");
    struct Case {
        const char* what;
        QByteArray body;
        bool accepted;   // feed() takes it (but it may still be incomplete)
    };
    // Dropping three bytes in the second case removes the CRLF and the last "a", so the file's
    // data ends at "dat" with no delimiter after it.
    const Case cases[] = {
        {"no closing delimiter", filePart + "--" + b + "\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nrest", true},
        {"cut inside a file", filePart.left(filePart.size() - 3), true},
        {"part header past its limit",
         "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"\r\nX-Pad: " + QByteArray(20000, 'p') + "\r\n\r\nv\r\n--" + b + "--\r\n",
         false},
        {"junk after a delimiter", "--" + b + "junk\r\n\r\nv\r\n--" + b + "--\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Held by pointer so that the form can be destroyed before the folder is checked.
        auto form = std::make_unique<MultipartForm>(b, folder(), true);
        EXPECT_EQ(feedInChunks(*form, c.body, 1000), c.accepted);
        EXPECT_FALSE(form->complete());
        // A malformed body must not be reported as a storage failure.
        EXPECT_FALSE(form->diskError());
        form.reset();
        EXPECT_TRUE(stored().isEmpty()) << stored().join(QLatin1Char(' ')).toStdString();
    }
}

// The client's file name is only a label: the stored file always gets a
// fresh name inside the upload folder, keeping at most a plain extension.
TEST_F(MultipartFormTest, HostileFileNamesNeverNameTheStoredFile)
{
    // An extension survives only as the last suffix, lowercased, with one to eight ASCII letters
    // or digits: "x.tar.gz" keeps ".gz", while the nine letters of "abcdefghi" are too many. The
    // shown name keeps its path but has control bytes replaced by "_". One literal is split
    // because "\x01b" would read as a single escape.
    const struct {
        QByteArray clientName;
        QString extension;
        QString shownName;
    } cases[] = {
        {"../../etc/passwd", QString(), QStringLiteral("../../etc/passwd")},
        {"C:\\Windows\\evil.EXE", QStringLiteral(".exe"), QStringLiteral("C:\\Windows\\evil.EXE")},
        {"/abs/path/x.tar.gz", QStringLiteral(".gz"), QStringLiteral("/abs/path/x.tar.gz")},
        {"a\x01"
         "b\x7f.txt",
         QStringLiteral(".txt"), QStringLiteral("a_b_.txt")},
        {"x.ph p", QString(), QStringLiteral("x.ph p")},
        {"x.abcdefghi", QString(), QStringLiteral("x.abcdefghi")},
        {"dots.", QString(), QStringLiteral("dots.")},
        {"..", QString(), QStringLiteral("..")},
        {"\xc3\xa9t\xc3\xa9.\xc3\xa9xe", QString(), QStringLiteral("\u00e9t\u00e9.\u00e9xe")},
    };
    const QRegularExpression fresh(QStringLiteral("^upload-[0-9a-f]{16}(\\.[a-z0-9]{1,8})?$"));
    // The folder is made first because canonicalFilePath() returns an empty string for a path that
    // does not exist.
    const QString canonicalFolder = [&] {
        QDir().mkpath(folder());
        return QFileInfo(folder()).canonicalFilePath();
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clientName.toStdString());
        const QByteArray b = "B";
        const QByteArray body = part(b, "Content-Disposition: form-data; name=\"f\"; filename=\"" + c.clientName + "\"", "x")
            + "--" + b + "--\r\n";
        MultipartForm form(b, folder(), true);
        ASSERT_TRUE(form.feed(body.constData(), body.size()));
        ASSERT_EQ(form.uploads().size(), 1);
        const UploadedFile up = form.uploads().first();
        const QFileInfo where(up.serverPath);
        EXPECT_EQ(where.absolutePath(), canonicalFolder);
        EXPECT_TRUE(fresh.match(where.fileName()).hasMatch()) << where.fileName().toStdString();
        EXPECT_TRUE(where.fileName().endsWith(c.extension));
        // Every name ends with an empty string, so the check above proves nothing here and the
        // absence of a dot is tested instead.
        if (c.extension.isEmpty()) {
            EXPECT_FALSE(where.fileName().contains(QLatin1Char('.')));
        }
        EXPECT_EQ(up.clientName, c.shownName);
        EXPECT_EQ(readAll(up.serverPath), QByteArray("x"));
    }
}

// With storing off, file parts are parsed but leave neither an upload, an item nor a file. With it
// on, takeFiles() passes the files to the caller, so they outlive the form.
TEST_F(MultipartFormTest, FilesAreSkippedWhenOffAndHandedOnWhenTaken)
{
    const QByteArray b = "B";
    const QByteArray body = part(b, "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"", "data")
        + part(b, "Content-Disposition: form-data; name=\"none\"; filename=\"\"", "")
        + part(b, "Content-Disposition: form-data; name=\"v\"", "1") + "--" + b + "--\r\n";
    {
        MultipartForm off(b, folder(), false);
        ASSERT_TRUE(off.feed(body.constData(), body.size()));
        EXPECT_TRUE(off.complete());
        EXPECT_TRUE(off.uploads().isEmpty());
        EXPECT_EQ(off.items().size(), 1);
        // Checked while the form still exists, so the empty folder is not the destructor's doing.
        EXPECT_TRUE(stored().isEmpty());
    }
    QList<UploadedFile> taken;
    {
        MultipartForm on(b, folder(), true);
        ASSERT_TRUE(on.feed(body.constData(), body.size()));
        ASSERT_EQ(on.uploads().size(), 1);   // no file chosen: no upload
        taken = on.takeFiles();
    }
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(readAll(taken.first().serverPath), QByteArray("data"));
}

// A regular file stands where the parent folder should be, so "file/sub" cannot be created. feed()
// returns false as it does for a malformed body, and diskError() tells the two apart.
TEST_F(MultipartFormTest, AFolderThatCannotBeMadeIsADiskError)
{
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    const QByteArray b = "B";
    const QByteArray body = part(b, "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"", "data") + "--" + b + "--\r\n";
    MultipartForm form(b, dir.filePath(QStringLiteral("file/sub")), true);
    EXPECT_FALSE(form.feed(body.constData(), body.size()));
    EXPECT_TRUE(form.diskError());
}

}   // namespace

// The urlencoded decoder gives what splitting at '&' and '=', replacing '+'
// and QByteArray::fromPercentEncoding gave, null strings included, for
// random bodies of the characters that matter (escapes cut short, stray and
// doubled '%', '+' inside an escape, bytes past ASCII, empty items).
TEST(UrlEncodedTest, DecodesAsSplittingAndPercentDecodingDid)
{
    // Only the first "=" splits, so "a=b=c" gives "a" and "b=c". Each "+" becomes a space before
    // percent-decoding; in the other order the plus produced by "%2b" would be lost.
    const auto reference = [](const QByteArray& text) {
        QList<std::pair<QString, QString>> items;
        for (const QByteArray& item : text.split('&')) {
            if (item.isEmpty())
                continue;
            const qsizetype eq = item.indexOf('=');
            QByteArray name = eq < 0 ? item : item.left(eq);
            QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
            name.replace('+', ' ');
            value.replace('+', ' ');
            items.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                          QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
        }
        return items;
    };
    // The explicit length keeps the zero byte, where a scan for the terminator would stop.
    // Repeated characters are drawn more often: "%" has 3 chances in 21.
    const QByteArray alphabet("%%%++&&==aFz09 \xc3\xa9\xff\x80\x00", 21);
    quint32 seed = 7;
    // The fixed seed makes every run produce the same bodies. Unsigned overflow wraps, and the
    // shift drops the low bits, which repeat quickly in such a generator. The first call yields
    // 13397077, so the first body has 13397077 % 24 = 13 bytes.
    const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (int round = 0; round < 20000; ++round) {
        QByteArray body;
        const int length = int(next() % 24);
        for (int i = 0; i < length; ++i)
            body += alphabet.at(qsizetype(next() % quint32(alphabet.size())));
        const auto want = reference(body);
        const auto got = pxweb::decodeUrlEncoded(body);
        // Hex keeps zero and non-ASCII bytes readable in the failure message.
        ASSERT_EQ(got.size(), want.size()) << body.toHex().constData();
        for (qsizetype i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i].first, want[i].first) << body.toHex().constData();
            ASSERT_EQ(got[i].second, want[i].second) << body.toHex().constData();
            // A null QString equals an empty one, so the comparisons above cannot notice this
            // difference.
            ASSERT_EQ(got[i].first.isNull(), want[i].first.isNull()) << body.toHex().constData();
            ASSERT_EQ(got[i].second.isNull(), want[i].second.isNull()) << body.toHex().constData();
        }
    }
    // The doubled "&" adds no item and both "confs" stay, which makes five. "%zz" is not valid hex
    // yet still becomes one byte, 0xfa.
    const auto form = pxweb::decodeUrlEncoded("text=Topic+999&confs=1&confs=2&x=%41%2b%zz&&action=TOPIC");
    ASSERT_EQ(form.size(), 5);
    EXPECT_EQ(form[0].second, QStringLiteral("Topic 999"));
    EXPECT_EQ(form[3].second, QString::fromUtf8("A+\xfa"));
}
