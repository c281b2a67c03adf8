#pragma once
// Mounts for the length of one test (the tests run as root, as CI does):
// a full or read-only file system, or a folder on a mount of its own.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace testsupport {

// A small tmpfs over a folder for the length of one test: made full, or
// mounted read-only. File modes stop nothing for root (as CI runs), a full
// or read-only file system does. Unmounted when the object goes, also when
// the test fails on the way.
class TmpfsMount {
public:
    TmpfsMount(const QString& path, int kilobytes) : m_path(QFile::encodeName(path))
    {
        QDir().mkpath(path);
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0755";
        if (::mount("tmpfs", m_path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0)
            m_mounted = true;
        else
            m_why = QStringLiteral("cannot mount a tmpfs on %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    ~TmpfsMount()
    {
        if (m_mounted)
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return m_mounted; }
    QString why() const { return m_why; }
    bool makeReadOnly()
    {
        return ::mount(nullptr, m_path.constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    // Fills the file system up to the last byte.
    void fill()
    {
        QFile filler(QString::fromLocal8Bit(m_path) + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        const QByteArray one(1, 'f');
        while (filler.write(one) == 1 && filler.flush()) {
        }
    }

private:
    QByteArray m_path;
    bool m_mounted = false;
    QString m_why;
};

// Another folder of the same file system mounted over a folder for the
// length of one test, as a container volume often is: a rename between it
// and its neighbours fails (EXDEV) although both report the same device.
class BindMount {
public:
    BindMount(const QString& source, const QString& path) : m_path(QFile::encodeName(path))
    {
        QDir().mkpath(source);
        QDir().mkpath(path);
        if (::mount(QFile::encodeName(source).constData(), m_path.constData(), nullptr, MS_BIND, nullptr) == 0)
            m_mounted = true;
        else
            m_why = QStringLiteral("cannot bind-mount %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    ~BindMount()
    {
        if (m_mounted)
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool mounted() const { return m_mounted; }
    QString why() const { return m_why; }

private:
    QByteArray m_path;
    bool m_mounted = false;
    QString m_why;
};

}   // namespace testsupport

#define MOUNT_OR_SKIP(m) \
    if (!(m).mounted())  \
    GTEST_SKIP() << (m).why().toStdString() << " (the full-disk and read-only cases need a mountable tmpfs)"
