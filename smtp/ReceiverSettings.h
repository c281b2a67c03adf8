#pragma once
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

#include <sys/stat.h>

// The receiver's values in [SMTPServer] (and the server name it takes mail
// for, and whether it logs its dialogues). The address and port it listens on
// are read at start; the others are followed while it runs
// (ReceiverSettingsFollower).
struct ReceiverSettings {
    quint16 port = 25;
    QString hostName;   // empty: every local address
    qint64 maxMessageSize = 10485760;
    int maxConnections = 100;
    int maxPerPeer = 10;   // not for trusted relays
    QList<QPair<QHostAddress, int>> trustedRelays;
    QString acceptDomain;   // [WebServer] "Server Name" without scheme and port
    bool logging = false;   // [Email] "Logging": the dialogues' lines in smtp.log

    bool isTrusted(const QHostAddress& peer) const;
};

// "Port" and "Hostname" are created with their defaults (25, empty) when
// missing; the other values fall back to their defaults. False, with the
// reason in *error, for a port that is not a number from 1 to 65535.
bool ReadReceiverSettings(ReceiverSettings* out, QString* error);

// Reads the values that are followed while the receiver runs (all but the
// port and the address) into *out, writing nothing; missing ones take their
// defaults. TrustedRelays entries that are neither an address nor a range
// are named in *skipped.
void ReadFollowedSettings(ReceiverSettings* out, QStringList* skipped);

// Follows the settings file while pxSMTP runs. Every `intervalMs` it
// compares the file's stamp (which file, its size and times) with the one
// last seen, which costs one stat; after a change it reads the followed
// values again and hands them to `changed`, saying in smtp.log what the
// receiver now does differently. A changed Port or Hostname is said once:
// the listener keeps the address it started with until the next start. A
// file that cannot be read meanwhile (deleted, emptied, damaged) keeps the
// values in use, said once.
class ReceiverSettingsFollower {
public:
    using Changed = std::function<void(const ReceiverSettings&)>;
    ReceiverSettingsFollower(const ReceiverSettings& current, Changed changed, int intervalMs = 2000);

    // Reads the file again if its stamp changed since the last call.
    void check();

private:
    ReceiverSettings m_current;
    Changed m_changed;
    QTimer m_timer;
    std::optional<struct stat> m_seen;   // nothing while the file is missing
    QString m_refusal;                   // the last unreadable file said
    QString m_listenNote;                // the last port or address change said
};

// "127.0.0.0/8,::1": addresses and CIDR ranges separated by commas; entries
// that are neither are skipped and named in *skipped.
QList<QPair<QHostAddress, int>> ParseTrustedRelays(const QString& text, QStringList* skipped = nullptr);
