#pragma once
#include <QByteArray>
#include <QString>
#include <memory>

class SpoolFolder;

// One message being received: "<id>.tmp" in the spool folder, created
// exclusively with mode 0600. commit() makes it "<id>.txt" only once its
// bytes are on disk; a file that is not committed is removed when the object
// goes (dropped connection, RSET, a new MAIL, refused data).
class SpoolFile {
public:
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // 7 or 8 decimal digits.
    const QString& id() const { return m_id; }
    QString tmpPath() const;
    QString txtPath() const;

    // Appends; false (and the reason in error()) when the bytes are not all
    // written.
    bool write(const char* data, qsizetype size);
    bool write(const QByteArray& data) { return write(data.constData(), data.size()); }
    // fsync, rename to ".txt", fsync of the folder: true only when all three
    // succeeded. On failure the ".tmp" file is removed.
    bool commit();
    // Closes and removes the ".tmp" file.
    void discard();
    QString error() const { return m_error; }

private:
    friend class SpoolFolder;
    SpoolFile(SpoolFolder& folder, QString id, int fd) : m_folder(folder), m_id(std::move(id)), m_fd(fd) {}
    SpoolFolder& m_folder;
    QString m_id;
    int m_fd = -1;
    QString m_error;
};

// The "in" folder shared with the server: pxSMTP writes only ".tmp" files
// and renames each to ".txt" when it is complete; the server's pickup takes
// ".txt" files and may keep rejected ones as ".bad".
class SpoolFolder {
public:
    explicit SpoolFolder(QString path);
    ~SpoolFolder();
    SpoolFolder(const SpoolFolder&) = delete;
    SpoolFolder& operator=(const SpoolFolder&) = delete;

    const QString& path() const { return m_path; }
    // Makes the folder when it is missing and opens it for syncing.
    bool open(QString* error = nullptr);
    // Removes the ".tmp" files a previous run left behind (only while this
    // process holds the instance lock). Returns how many went.
    int removeLeftovers();
    // A new message file under a fresh random id that no ".tmp", ".txt" or
    // ".bad" file bears; null with the reason in *error on failure.
    std::unique_ptr<SpoolFile> create(QString* error = nullptr);

private:
    friend class SpoolFile;
    bool syncFolder();
    QString m_path;
    QByteArray m_nativePath;
    int m_dirFd = -1;
};
