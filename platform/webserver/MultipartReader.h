#pragma once
#include "UploadWriter.h"
#include "WebRequest.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

// Form bodies as they arrive: urlencoded text, and multipart/form-data read
// in chunks with its file parts streamed to disk.
namespace pxweb {

// Splits "token; a=b; c="d"" into the token (lower case) and its parameters
// (names in lower case; the first of a name counts).
QByteArray parseParams(const QByteArray& value, QHash<QByteArray, QByteArray>* params);

// "a=1&b=x+y" into its items, decoded once as UTF-8, in order.
QList<std::pair<QString, QString>> decodeUrlEncoded(const QByteArray& text);

// The extension an uploaded file keeps: ".ext" of the client's name when it
// is 1 to 8 letters or digits (lower case), else none.
QString safeExtension(const QString& clientName);

// A multipart/form-data body read as it arrives: parts are reported through
// the three callbacks, their data in chunks, so files never sit in memory.
// A callback that returns false stops the reading (feed returns false).
class MultipartReader {
public:
    static constexpr int MaxPartHeaderBytes = 16 * 1024;
    using Headers = QList<std::pair<QByteArray, QByteArray>>;
    std::function<bool(const Headers&)> partBegin;
    std::function<bool(const char*, qsizetype)> partData;
    std::function<bool()> partEnd;

    explicit MultipartReader(const QByteArray& boundary)
        : m_delimiter("\r\n--" + boundary), m_buf("\r\n") {}

    // Takes the next bytes; false when the body is malformed or a callback
    // refused. Bytes after the closing delimiter are ignored.
    bool feed(const char* data, qsizetype n);
    // The closing delimiter has been read.
    bool done() const { return m_state == State::Done; }

private:
    enum class State { Preamble,
                       AfterDelimiter,
                       Headers,
                       Body,
                       Done };
    void keepTail();
    QByteArray m_delimiter;
    QByteArray m_buf;
    State m_state = State::Preamble;
};

// The parts of a multipart/form-data body as form items and uploaded files.
// A file part goes straight to a new file in the upload folder, under a
// fresh name of the server's choosing (the client's name is kept for display
// only); with uploads off, or no file chosen, it is skipped. The files stay
// until takeFiles() hands them on; otherwise the object removes them when it
// goes.
//
// With a writer, the files' bytes are written by it, away from the caller's
// thread: the files are whole only once the writer is done, and a write
// that failed shows at the next feed(). Without one they are written in
// place.
class MultipartForm {
public:
    MultipartForm(const QByteArray& boundary, QString uploadFolder, bool uploadsOn,
                  std::shared_ptr<UploadWriter> writer = nullptr);
    ~MultipartForm();
    MultipartForm(const MultipartForm&) = delete;
    MultipartForm& operator=(const MultipartForm&) = delete;

    // False when the body is refused: malformed, or (diskError()) a file
    // could not be stored.
    bool feed(const char* data, qsizetype n);
    bool complete() const { return m_reader.done(); }
    // The errno of the file that could not be stored (ENOSPC: the disk is
    // full); 0 while none failed.
    int diskError() const { return m_diskError; }

    // Complete parts, in submission order.
    const QList<std::pair<QString, QString>>& items() const { return m_items; }
    const QList<UploadedFile>& uploads() const { return m_uploads; }
    // Every file stored so far; from now on the caller removes them.
    QList<UploadedFile> takeFiles();

private:
    bool partBegin(const MultipartReader::Headers& headers);
    bool partData(const char* data, qsizetype n);
    bool partEnd();
    void removeFiles();
    bool closeFile();
    bool failDisk(int errnum);

    struct Part {
        QString name;
        bool isFile = false;
        bool skip = false;
        QByteArray value;
        int fd = -1;
        UploadedFile upload;
    };

    MultipartReader m_reader;
    std::shared_ptr<UploadWriter> m_writer;
    QString m_folder;
    bool m_uploadsOn;
    Part m_part;
    QList<std::pair<QString, QString>> m_items;
    QList<UploadedFile> m_uploads;
    QList<UploadedFile> m_files;   // stored, complete or not
    int m_diskError = 0;
};

}   // namespace pxweb
