/*
 * Decodes two kinds of form body: decodeUrlEncoded() takes a whole urlencoded one, and
 * MultipartForm::feed() takes multipart data in pieces as they arrive. MultipartReader finds the
 * delimiters and calls partBegin, partData and partEnd, which MultipartForm binds to its own
 * methods; these collect text fields in memory and write files to the upload folder. A false
 * return from one of them stops the parsing and travels back out of feed(). Created files belong
 * to the form, whose destructor deletes them unless takeFiles() has handed them on.
 */
#include "MultipartReader.h"

#include "common/PercentDecoding.h"
#include "common/fs/Fs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pxweb {

// Splits a header value into its leading token and its parameters. From form-data; name="a";
// filename="x;y.txt" it returns form-data and stores name as a and filename as x;y.txt, since a
// semicolon inside quotes does not end the value. Parameter names are lowercased, and the first of
// two equal names wins.
QByteArray parseParams(const QByteArray& value, QHash<QByteArray, QByteArray>* params)
{
    int semi = value.indexOf(';');
    const QByteArray token = (semi < 0 ? value : value.left(semi)).trimmed().toLower();
    qsizetype i = semi < 0 ? value.size() : semi + 1;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';'))
            ++i;
        const qsizetype nameStart = i;
        while (i < value.size() && value[i] != '=' && value[i] != ';')
            ++i;
        const QByteArray name = value.mid(nameStart, i - nameStart).trimmed().toLower();
        QByteArray v;
        if (i < value.size() && value[i] == '=') {
            ++i;
            while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
                ++i;
            if (i < value.size() && value[i] == '"') {
                ++i;
                while (i < value.size() && value[i] != '"') {
                    // A backslash is dropped just before a quote; others stay, so a client path
                    // such as C:\dir\x.txt survives whole.
                    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"')
                        ++i;
                    v += value[i++];
                }
                ++i;
            } else {
                const qsizetype vs = i;
                while (i < value.size() && value[i] != ';')
                    ++i;
                v = value.mid(vs, i - vs).trimmed();
            }
        }
        if (!name.isEmpty() && !params->contains(name))
            params->insert(name, v);
    }
    return token;
}

QList<std::pair<QString, QString>> decodeUrlEncoded(const QByteArray& text)
{
    // One pass over the body, without a copy of each item: every form
    // posted comes here, and a search form has a field per conference.
    QList<std::pair<QString, QString>> items;
    QByteArray scratch;
    const char* const data = text.constData();
    const qsizetype size = text.size();
    // For a=1&&b=x=y the items are (a, 1) and (b, x=y): the empty stretch between ampersands is
    // passed over, and the first equals sign splits. An item without one gets an empty value, and
    // repeated names are kept in order.
    for (qsizetype from = 0; from < size;) {
        const char* amp = static_cast<const char*>(std::memchr(data + from, '&', size_t(size - from)));
        const qsizetype end = amp ? amp - data : size;
        if (end > from) {
            const char* eq = static_cast<const char*>(std::memchr(data + from, '=', size_t(end - from)));
            const qsizetype nameEnd = eq ? eq - data : end;
            items.append({PercentDecoded(data + from, nameEnd - from, scratch, PercentReading::Form),
                          eq ? PercentDecoded(data + nameEnd + 1, end - nameEnd - 1, scratch, PercentReading::Form) : QString()});
        }
        from = end + 1;
    }
    return items;
}

// The extension becomes part of a path on the server, so it is let through only as 1 to 8 ASCII
// letters or digits: C:\pics\Cat.JPG gives .jpg, a.tar.gz gives .gz, and a name ending in a dot
// gives nothing.
QString safeExtension(const QString& clientName)
{
    QString base = clientName;
    base.replace(QLatin1Char('\\'), QLatin1Char('/'));
    base = base.section(QLatin1Char('/'), -1);
    const int dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QString();
    const QString ext = base.mid(dot + 1).toLower();
    if (ext.isEmpty() || ext.size() > 8)
        return QString();
    for (QChar c : ext)
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))))
            return QString();
    return QLatin1Char('.') + ext;
}

// --- MultipartReader -------------------------------------------------------

bool MultipartReader::feed(const char* data, qsizetype n)
{
    if (m_state == State::Done)
        return true;
    m_buf.append(data, n);
    // Each pass either moves to another state or returns. True means that more bytes may come or
    // the form has ended; false means malformed input or a failed callback.
    for (;;) {
        switch (m_state) {
        case State::Preamble: {
            const qsizetype at = m_buf.indexOf(m_delimiter);
            if (at < 0) {
                keepTail();
                return true;
            }
            m_buf.remove(0, at + m_delimiter.size());
            m_state = State::AfterDelimiter;
            break;
        }
        case State::AfterDelimiter: {
            if (m_buf.size() < 2)
                return true;
            if (m_buf.startsWith("--")) {
                m_state = State::Done;
                m_buf.clear();
                return true;
            }
            const qsizetype eol = m_buf.indexOf("\r\n");
            // Blanks may pad the delimiter line, but an unfinished line may not grow past 256
            // bytes.
            if (eol < 0)
                return m_buf.size() <= 256;
            if (!m_buf.left(eol).trimmed().isEmpty())
                return false;
            m_buf.remove(0, eol + 2);
            m_state = State::Headers;
            break;
        }
        case State::Headers: {
            Headers headers;
            // A line end right here means a part without headers; the search for an empty line
            // below would run on into the body.
            if (m_buf.startsWith("\r\n")) {
                m_buf.remove(0, 2);
            } else {
                const qsizetype end = m_buf.indexOf("\r\n\r\n");
                if (end < 0)
                    return m_buf.size() <= MaxPartHeaderBytes;
                if (end > MaxPartHeaderBytes)
                    return false;
                for (const QByteArray& line : m_buf.left(end).split('\n')) {
                    const int colon = line.indexOf(':');
                    if (colon <= 0)
                        continue;
                    headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
                }
                m_buf.remove(0, end + 4);
            }
            if (!partBegin(headers))
                return false;
            m_state = State::Body;
            break;
        }
        case State::Body: {
            const qsizetype at = m_buf.indexOf(m_delimiter);
            if (at < 0) {
                // The end of the buffer may hold the start of a delimiter cut by the chunk border.
                // With a delimiter of 20 bytes and 100 buffered, 81 go out and 19 stay.
                const qsizetype keep = m_delimiter.size() - 1;
                if (m_buf.size() > keep) {
                    if (!partData(m_buf.constData(), m_buf.size() - keep))
                        return false;
                    m_buf.remove(0, m_buf.size() - keep);
                }
                return true;
            }
            if (at > 0 && !partData(m_buf.constData(), at))
                return false;
            m_buf.remove(0, at + m_delimiter.size());
            if (!partEnd())
                return false;
            m_state = State::AfterDelimiter;
            break;
        }
        case State::Done:
            m_buf.clear();
            return true;
        }
    }
}

// Drops preamble bytes but keeps one less than a delimiter, so that one split over two feeds is
// still found.
void MultipartReader::keepTail()
{
    const qsizetype keep = m_delimiter.size() - 1;
    if (m_buf.size() > keep)
        m_buf.remove(0, m_buf.size() - keep);
}

// --- MultipartForm ---------------------------------------------------------

MultipartForm::MultipartForm(const QByteArray& boundary, QString uploadFolder, bool uploadsOn,
                             std::shared_ptr<UploadWriter> writer)
    : m_reader(boundary), m_writer(std::move(writer)), m_folder(std::move(uploadFolder)), m_uploadsOn(uploadsOn)
{
    m_reader.partBegin = [this](const MultipartReader::Headers& h) { return partBegin(h); };
    m_reader.partData = [this](const char* d, qsizetype n) { return partData(d, n); };
    m_reader.partEnd = [this] { return partEnd(); };
}

MultipartForm::~MultipartForm() { removeFiles(); }

bool MultipartForm::feed(const char* data, qsizetype n)
{
    // partData() gets no result from a write through the writer, so the error of an earlier one is
    // picked up here.
    if (m_writer && m_writer->failed())
        return failDisk(m_writer->error());
    return m_reader.feed(data, n);
}

// Ownership passes to the caller: m_files is left empty, so the destructor has none of these files
// to remove.
QList<UploadedFile> MultipartForm::takeFiles()
{
    closeFile();
    return std::exchange(m_files, {});
}

// Closes the file being written, through the writer when there is one.
bool MultipartForm::closeFile()
{
    // The descriptor is cleared before it is closed, so a second call cannot close a number that
    // has been reused meanwhile.
    const int fd = std::exchange(m_part.fd, -1);
    if (fd < 0)
        return true;
    if (m_writer) {
        m_writer->close(fd);
        return true;
    }
    return ::close(fd) == 0;
}

bool MultipartForm::failDisk(int errnum)
{
    m_diskError = errnum ? errnum : EIO;
    return false;
}

void MultipartForm::removeFiles()
{
    const QList<UploadedFile> files = takeFiles();
    // What the writer has not begun is dropped; the files are only closed.
    if (m_writer)
        m_writer->abandon();
    for (const UploadedFile& u : files)
        QFile::remove(u.serverPath);
}

bool MultipartForm::partBegin(const MultipartReader::Headers& headers)
{
    QByteArray disposition, type;
    for (const auto& h : headers) {
        if (h.first == "content-disposition" && disposition.isEmpty())
            disposition = h.second;
        else if (h.first == "content-type" && type.isEmpty())
            type = h.second;
    }
    QHash<QByteArray, QByteArray> params;
    parseParams(disposition, &params);
    m_part = Part();
    m_part.name = QString::fromUtf8(params.value("name"));
    if (m_part.name.isEmpty()) {
        m_part.skip = true;
        return true;
    }
    if (!params.contains("filename")) {
        m_part.isFile = false;
        return true;
    }
    m_part.isFile = true;
    QString clientName = QString::fromUtf8(params.value("filename"));
    for (QChar& c : clientName)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    if (clientName.isEmpty() || !m_uploadsOn) {
        m_part.skip = true;   // no file chosen, or uploads are off
        return true;
    }
    const QString& dir = m_folder;
    if (!QDir().mkpath(dir))
        return failDisk(errno);
    const QString ext = safeExtension(clientName);
    QString path;
    // O_EXCL makes the open fail on an existing name, so an upload never lands in an older file.
    // Only that failure leads to another random name, up to 16 tries; other errors end the loop at
    // once. The number is padded to 16 hex digits: 255 becomes 00000000000000ff.
    for (int attempt = 0; attempt < 16 && m_part.fd < 0; ++attempt) {
        const quint64 r = QRandomGenerator::system()->generate64();
        path = dir + QStringLiteral("/upload-") + QString::number(r, 16).rightJustified(16, QLatin1Char('0')) + ext;
        m_part.fd = Fs::tryOpen(path, O_WRONLY | O_CREAT | O_EXCL, 0666).release();
        if (m_part.fd < 0 && errno != EEXIST)
            break;
    }
    if (m_part.fd < 0)
        return failDisk(errno);
    m_part.upload.field = m_part.name;
    m_part.upload.serverPath = QFileInfo(path).absoluteFilePath();
    m_part.upload.clientName = clientName;
    m_part.upload.contentType = type.isEmpty() ? QStringLiteral("application/octet-stream") : QString::fromUtf8(type);
    // Recorded as soon as the file exists, so one cut short is removed too. This copy does not
    // follow the size counted in partData(); the record that partEnd() puts in m_uploads has it.
    m_files.append(m_part.upload);   // removed again unless handed on
    return true;
}

bool MultipartForm::partData(const char* data, qsizetype n)
{
    if (m_part.skip)
        return true;
    if (!m_part.isFile) {
        m_part.value.append(data, n);
        return true;
    }
    if (m_writer) {
        m_writer->write(m_part.fd, data, n);
    } else if (const int e = Fs::tryWriteAll(m_part.fd, data, n)) {
        return failDisk(e);
    }
    m_part.upload.size += n;
    return true;
}

bool MultipartForm::partEnd()
{
    if (m_part.skip)
        return true;
    if (!m_part.isFile) {
        // Decoded once the value is whole, since a chunk border can fall inside a UTF-8 character.
        m_items.append({m_part.name, QString::fromUtf8(m_part.value)});
        return true;
    }
    // Closing can report a late write error, so the upload is listed only after it. With a writer,
    // closeFile() returns true at once and an error shows up in a later feed().
    if (!closeFile())
        return failDisk(errno);
    m_uploads.append(m_part.upload);
    return true;
}

}   // namespace pxweb
