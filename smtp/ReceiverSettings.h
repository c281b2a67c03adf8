#pragma once
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

// The receiver's values in [SMTPServer] (and the server name it takes mail
// for), read once at start.
struct ReceiverSettings {
    quint16 port = 25;
    QString hostName;   // empty: every local address
    qint64 maxMessageSize = 10485760;
    int maxConnections = 100;
    int maxPerPeer = 10;   // not for trusted relays
    QList<QPair<QHostAddress, int>> trustedRelays;
    QString acceptDomain;   // [WebServer] "Server Name" without scheme and port

    bool isTrusted(const QHostAddress& peer) const;
};

// "Port" and "Hostname" are created with their defaults (25, empty) when
// missing; the other values fall back to their defaults. False, with the
// reason in *error, for a port that is not a number from 1 to 65535.
bool ReadReceiverSettings(ReceiverSettings* out, QString* error);

// "127.0.0.0/8,::1": addresses and CIDR ranges separated by commas; entries
// that are neither are skipped and named in *skipped.
QList<QPair<QHostAddress, int>> ParseTrustedRelays(const QString& text, QStringList* skipped = nullptr);
