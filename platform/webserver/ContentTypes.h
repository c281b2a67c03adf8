#pragma once
#include <QHash>
#include <QString>

namespace pxweb {

// Content types by file extension: a built-in table that the settings'
// "ext=type" entries extend and override.
class ContentTypes {
public:
    ContentTypes() { setText(QString()); }
    // "ext=type" entries separated by ";" (or ","); a leading dot and the
    // case of the extension do not matter.
    void setText(const QString& text);
    QString text() const { return m_text; }
    // The type for a file name by its extension; application/octet-stream
    // when unknown.
    QString typeFor(const QString& fileName) const;

private:
    QString m_text;
    QHash<QString, QString> m_table;
};

}   // namespace pxweb
