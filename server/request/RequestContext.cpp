#include "RequestContext.h"

void ResponseBuffer::WriteLine(const QString& text)
{
    if (m_closed)
        return;
    m_bytes += text.toUtf8();
    m_bytes += "\r\n";
}

void ResponseBuffer::WriteText(QStringView text)
{
    if (!m_closed)
        m_bytes += text.toUtf8();
}

void ResponseBuffer::WriteRaw(const QByteArray& bytes)
{
    if (!m_closed)
        m_bytes += bytes;
}

void ResponseBuffer::Rewind()
{
    // A closed answer (an error page) stays what it is.
    if (m_closed)
        return;
    m_bytes.clear();
}
