#pragma once
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// A file that a browser uploaded with a form, already stored in the work
// folder under a safe name of the server's choosing. No form value ever
// names a server file; pages take uploads only from these records.
struct UploadedFile {
    QString field;        // the form field it came in
    QString serverPath;   // where the server stored it
    QString clientName;   // the name the browser gave (display only)
    qint64 size = 0;
    QString contentType;
};

// The internal web server's view of the request being served: its CGI
// variables, header items, port, form items and uploads. Items the request
// lacks read as "".
class WebRequest {
public:
    virtual ~WebRequest() = default;
    // REQUEST_METHOD, QUERY_STRING, REMOTE_ADDR, REMOTE_USER, REMOTE_PASSWORD,
    // AUTH_REALM, AUTH_TYPE (names ignore case).
    virtual QString GetCGIVariable(const QString& name) const = 0;
    // A request header by name, ignoring case ("USER-AGENT", "COOKIE", ...).
    virtual QString GetHeaderItemValue(const QString& name) const = 0;
    virtual int Port() const = 0;
    // The values submitted for a form field (name ignoring case).
    virtual int GetFormItemValueCount(const QString& name) const = 0;
    virtual QString GetFormItemValue(const QString& name, int index) const = 0;
    // All of them, in their order (one pass where the two above take one
    // for each value).
    virtual QStringList GetFormItemValues(const QString& name) const = 0;
    virtual QList<UploadedFile> Uploads() const = 0;
};

// A request made of plain values: what the web server fills after parsing,
// and what tests build by hand.
class SimpleWebRequest : public WebRequest {
public:
    QHash<QString, QString> cgiVariables;   // keys in upper case
    QHash<QString, QString> headers;        // keys in upper case
    int port = 80;
    QList<std::pair<QString, QString>> formItems;   // in submission order
    QList<UploadedFile> uploads;

    QString GetCGIVariable(const QString& name) const override { return cgiVariables.value(name.toUpper()); }
    QString GetHeaderItemValue(const QString& name) const override { return headers.value(name.toUpper()); }
    int Port() const override { return port; }
    int GetFormItemValueCount(const QString& name) const override;
    QString GetFormItemValue(const QString& name, int index) const override;
    QStringList GetFormItemValues(const QString& name) const override;
    QList<UploadedFile> Uploads() const override { return uploads; }
};
